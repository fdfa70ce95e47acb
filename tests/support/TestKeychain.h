#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

// Points the preferences' secrets at the Secret Service of the session bus under a keychain
// service name of this test's own, and removes every secret stored there when it goes. The test
// script starts a session bus with an unlocked keyring; without a session bus there is none.
class TestKeychain {
public:
    static bool available();

    // Reopens the preferences on preferencesPath with a fresh service name.
    explicit TestKeychain(const QString &preferencesPath);
    ~TestKeychain();
    TestKeychain(const TestKeychain &) = delete;
    TestKeychain &operator=(const TestKeychain &) = delete;

    QString service() const { return _service; }
    // A fresh preferences store on the same file and keychain service, as a new process sees it.
    void reopen() const;
    // What the Secret Service holds for a key, asked through its own command-line tool.
    QString lookup(const QString &key) const;

private:
    QString _preferencesPath;
    QString _service;
};

// A Secret Service of the test's own on a private session bus whose policy refuses every deletion
// of an item, as a keychain that will not let go of a secret: reads and writes work. The bus and
// its keyring end when the object goes. Only a child process can use it (a process keeps the
// first session bus it connected to): hand it environment().
class KeychainRefusingDeletes {
public:
    explicit KeychainRefusingDeletes(const QString &dir);
    ~KeychainRefusingDeletes();
    KeychainRefusingDeletes(const KeychainRefusingDeletes &) = delete;
    KeychainRefusingDeletes &operator=(const KeychainRefusingDeletes &) = delete;

    // False when the bus or the keyring did not start.
    bool started() const { return _started; }
    // The session bus of the keyring, for a child process.
    QProcessEnvironment environment() const;

private:
    QProcess _bus;
    QString _address;
    QString _dir;
    bool _started = false;
};

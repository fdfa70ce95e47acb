#pragma once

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

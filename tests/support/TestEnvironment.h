#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// A fixture that gives each test its own data directory, temp directory and log, so no test
// touches the real user's application-support folder, the system's /tmp, or another test's files.
// Console lines of the log are captured in consoleLines().
class TestEnvironment : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QString baseDir() const;   // the data directory PathManager will use
    QString tempDir() const;   // stands for the system's temporary directory
    QString preferencesPath() const; // the preferences file of this test
    QString rootDir() const { return _root.path(); }
    const QStringList &consoleLines() const { return _console; }
    // The permission bits of a path as stat shows them (e.g. 0700), -1 when it is missing.
    static int unixMode(const QString &path);
    // The whole text of a file, or an empty string.
    static QString readText(const QString &path);
    // A loopback port nothing listens on now, for a port the code under test binds or probes: a
    // fixed one may be held by any other program on the machine, tests running beside it included.
    static int freeLoopbackPort();

    QTemporaryDir _root;
    QStringList _console;
};

// Makes a directory (created if missing) the process's working directory for its lifetime: a
// test can then see whether anything lands in the working directory.
class WorkingDirectoryScope {
public:
    explicit WorkingDirectoryScope(const QString &dir);
    ~WorkingDirectoryScope();
    WorkingDirectoryScope(const WorkingDirectoryScope &) = delete;
    WorkingDirectoryScope &operator=(const WorkingDirectoryScope &) = delete;

    // Every file and folder in it, hidden ones included, as paths relative to it.
    QStringList entries() const;

private:
    QString _dir;
    QString _previous;
};

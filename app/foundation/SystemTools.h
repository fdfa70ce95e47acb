#pragma once

#include <QString>

// Where the client finds the macOS tools it runs. The defaults are the macOS paths; tests and
// the local demo point every entry at a folder of stand-ins that answer the same way.
struct SystemTools {
    QString networksetup = QStringLiteral("/usr/sbin/networksetup");
    QString sh = QStringLiteral("/bin/sh");
    QString bash = QStringLiteral("/bin/bash");
    QString sudo = QStringLiteral("/usr/bin/sudo");
    QString stat = QStringLiteral("/usr/bin/stat");
    QString chown = QStringLiteral("/usr/sbin/chown");
    QString chmod = QStringLiteral("/bin/chmod");
    QString head = QStringLiteral("/usr/bin/head");
    QString mv = QStringLiteral("/bin/mv");
    QString rm = QStringLiteral("/bin/rm");
    QString mktemp = QStringLiteral("/usr/bin/mktemp");
    QString shasum = QStringLiteral("/usr/bin/shasum");
    QString ps = QStringLiteral("/bin/ps");
    QString kill = QStringLiteral("/bin/kill");
    QString pkill = QStringLiteral("/usr/bin/pkill");
    QString pgrep = QStringLiteral("/usr/bin/pgrep");
    QString open = QStringLiteral("/usr/bin/open");
    QString groups = QStringLiteral("/usr/bin/groups");
    QString killall = QStringLiteral("/usr/bin/killall");

    // The table in force. Built with a stand-in folder (local demo), it starts pointed there.
    static SystemTools &instance();
    // Every tool that exists in dir replaces its default; the others stay as they are.
    void pointAt(const QString &dir);
};

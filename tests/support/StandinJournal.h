#pragma once

#include "foundation/SystemTools.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

// One call recorded by a macOS tool stand-in (tools/macos-standins/).
struct StandinCall {
    QString tool;
    QStringList arguments;
    QByteArray input;
    // Processes whose command line showed the sudo password (the stand-in's own scan).
    QStringList cmdlineHits;
};

// Points the tool table at the macOS stand-ins for its lifetime and gives them a journal in dir,
// the administrator password they accept, and a state directory of their own.
class MacStandins {
public:
    explicit MacStandins(const QString &dir, const QString &sudoPassword = QStringLiteral("admin-secret"));
    ~MacStandins();
    MacStandins(const MacStandins &) = delete;
    MacStandins &operator=(const MacStandins &) = delete;

    static QString folder();
    // How sudo fails before asking for any password: "not-allowed" (an account without sudo
    // rights), "pam-error"; empty: it asks.
    static void setSudoMode(const QString &mode);
    // What groups prints for the user ("staff everyone" unless set: no administrator).
    static void setGroups(const QString &groups);
    // How many tries sudo gives a password (sudoers' passwd_tries; 3 unless set).
    static void setPasswdTries(int tries);
    // Asks a stand-in directly, off the journal, so a test's own questions are not recorded;
    // its standard output, trimmed.
    static QString ask(const QString &tool, const QStringList &arguments);
    std::vector<StandinCall> calls() const;
    std::vector<StandinCall> callsOf(const QString &tool) const;
    QString journalDir() const { return _journal; }

private:
    SystemTools _saved;
    QString _journal;
};

// Holds every answer of the sudo stand-in until release(): a check in flight, for as long as a
// test needs. Released (and no longer held) when it goes.
class SudoHold {
public:
    explicit SudoHold(const QString &dir);
    ~SudoHold();
    SudoHold(const SudoHold &) = delete;
    SudoHold &operator=(const SudoHold &) = delete;

    // Whether a sudo run is waiting for the release.
    bool waiting() const;
    void release();

private:
    QString _release;
};

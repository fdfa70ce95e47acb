#pragma once

#include "support/CoreFixture.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

class ClashService;
struct NodeModel;
class VirtualClock;

// The core manager's tests: the stand-in core as a child process, the stand-in tools taking
// kSudoPassword as the administrator's password, and the steps those tests share.
class ClashManagerFixture : public CoreFixture {
protected:
    static const QString kSudoPassword;

    ClashManagerFixture() : CoreFixture(kSudoPassword) {}

    static ClashService &service();

    void startListening();
    void select(const NodeModel &n);
    void setReplyTimeout(qint64 ms);
    // The scenario a core crashes in at its next traffic read.
    static nlohmann::ordered_json crashAtTrafficRead();
    // A traffic read the core crashes at; returns once the core's exit has been reported.
    void readTrafficUntilTheCoreExits();

    // Runs the event loop until done, virtual time never running ahead of real time: sudo and
    // stat are real processes whose start and end are bounded on the same clock, and a loaded
    // machine may take a second to start one.
    static void runAlongRealTime(VirtualClock &clock, const bool &done);

    // Messages with their error parts: a secret must be in neither.
    static QStringList logLines();
    static bool logged(const QString &text);
    QString profileText() const;
};

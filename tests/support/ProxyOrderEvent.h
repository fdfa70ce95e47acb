#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// One step of a random order of events around the system proxy: what the user does in System
// Settings, what the client does, or a fault planted for the client's next step. Its numbers are
// picks, read against the machine as it is when the step comes (a service index wraps around the
// services there are), so a step keeps a meaning when steps before it are dropped.
struct ProxyOrderEvent {
    enum class Kind {
        // The user's side.
        userSetsProxy,      // a service's own proxy: server, port, on or off
        userSwitchesProxy,  // one proxy on or off by hand
        userTypesBypass,
        userSetsActive,     // a service made inactive or active again
        userAddsService,
        userRemovesService,
        userSwitchesPac,
        // The client's side.
        start,
        stop,
        switchOff,
        switchOn,
        restart,            // the core dies and the automatic restart brings it back
        quit,
        startUp,            // the next start of a client that quit or was killed
        // Faults, for the client's next step only.
        killAtRun,          // the client is killed at its nth networksetup run (before or after it)
        failOnce,           // one run fails (twice: its retry fails too)
        errorAtStatusZero,  // every such run prints "** Error" with status 0
        serviceFails,       // every run on the service fails
        // Kinds added later, at the end so that the names above keep their numbers.
        userRenamesService,   // the user's side: a service gets a new name, on the same device
        otherProgramListens,  // the user's side: another program takes the mixed port whenever it is free (flag), or ends
        tunSwitch,            // the client's side: the TUN switch on (flag) or off
        killLeavingCore,      // a fault: as killAtRun, but the core lives on, still listening, until the next start ends it
    };

    Kind kind = Kind::start;
    int service = 0;
    int proxy = 0;
    int pick = 0;
    bool flag = false;

    bool isClientStep() const { return (kind >= Kind::start && kind <= Kind::startUp) || kind == Kind::tunSwitch; }
    bool isFault() const { return (kind >= Kind::killAtRun && kind <= Kind::serviceFails) || kind == Kind::killLeavingCore; }
    bool isKill() const { return kind == Kind::killAtRun || kind == Kind::killLeavingCore; }

    // A random order of the given length from the seed; the same seed gives the same order.
    static std::vector<ProxyOrderEvent> randomOrder(std::uint64_t seed, int length);
    QString describe() const;
    // The kind's name as written above ("userSwitchesProxy"), and back.
    static QString kindName(Kind kind);
    static std::optional<Kind> kindNamed(const QString &name);
};

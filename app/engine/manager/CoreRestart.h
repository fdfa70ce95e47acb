#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

struct CoreState;
class CoreLiveness;
class CoreProfileWriter;
class CoreStartStop;
class ModeAndNodeSwitch;
class TunSetup;

// The restart of the core with or without TUN: the permission first when TUN is wanted, the TUN
// state saved, a full restart of a core that is gone or does not answer (else only a reload),
// then the profile, the listeners and the selected node again.
class CoreRestart {
public:
    CoreRestart(CoreState &state, CoreStartStop &startStop, CoreLiveness &liveness, CoreProfileWriter &profile,
                ModeAndNodeSwitch &nodes, TunSetup &tun)
        : _state(state), _startStop(startStop), _liveness(liveness), _profile(profile), _nodes(nodes), _tun(tun) {}

    QCoro::Task<bool> run(bool tunMode, std::optional<QString> password);

private:
    QCoro::Task<bool> reloadAndListen(bool tunMode, QString listenerLine);

    CoreState &_state;
    CoreStartStop &_startStop;
    CoreLiveness &_liveness;
    CoreProfileWriter &_profile;
    ModeAndNodeSwitch &_nodes;
    TunSetup &_tun;
};

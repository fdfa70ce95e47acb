#pragma once

#include "engine/manager/CoreProfileWriter.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

struct CoreState;

// The routing mode and the node of the running core: which group a node goes to in a mode, the
// switch of a group's proxy (saved as the selected node), the mode switch that patches the
// core's profile, and the selected node put back after a restart or a mode change.
class ModeAndNodeSwitch {
public:
    ModeAndNodeSwitch(CoreState &state, CoreProfileWriter &profile) : _state(state), _profile(profile) {}

    QCoro::Task<bool> switchMode(QString mode, bool tunMode);
    QCoro::Task<ProxyGroupMapping> getProxyGroupMapping(std::optional<QString> nodeName, std::optional<QString> mode);
    QCoro::Task<bool> reapplySelectedNode();
    QCoro::Task<bool> switchProxy(QString group, QString proxy);

private:
    CoreState &_state;
    CoreProfileWriter &_profile;
};

#pragma once

#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <optional>

struct CoreState;
class ListenerPortHold;

// The proxy a group of the core is to use. An empty group name stands for "no mapping": the
// current mode has no group to switch, or no node is selected. On the wire it is a map with
// exactly one entry ({"": ""} for no mapping).
struct ProxyGroupMapping {
    QString group;
    QString proxy;

    bool isNone() const { return group.isEmpty(); }
    nlohmann::ordered_json toJson() const;
    bool operator==(const ProxyGroupMapping &) const = default;
};

// Writes the core's profile from the stored settings and nodes (TUN section, the held listener
// ports, the mode, the selected node), and has the running core load it.
class CoreProfileWriter {
public:
    CoreProfileWriter(CoreState &state, const ListenerPortHold &ports) : _state(state), _ports(ports) {}

    // A failed load names its cause in lastError, so the start and restart messages quote it.
    QCoro::Task<bool> load(bool tunMode, bool isPatch, std::optional<ProxyGroupMapping> selectedMap,
                           std::optional<QString> mode);

private:
    CoreState &_state;
    const ListenerPortHold &_ports;
};

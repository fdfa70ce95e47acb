#pragma once

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

struct CoreState;
class ListenerPortHold;

// Whether the core runs and answers: the liveness check the tasks make and the status map the
// pages poll. Each check sets the manager's status and running flag from what it found.
class CoreLiveness {
public:
    CoreLiveness(CoreState &state, const ListenerPortHold &ports) : _state(state), _ports(ports) {}

    QCoro::Task<bool> isServiceAvailable();
    // The status map: "isInitialized", "isRunning", "isTunMode", "currentMode", "platform",
    // "status", "errorMessage", "ports", "connection", in this order. Never fails.
    QCoro::Task<nlohmann::ordered_json> statusInfo();
    void clearStatusCache();

private:
    enum class Probe { notInitialized, processStopped, notAnswering, answering };
    // Throws what the question for the core process throws.
    QCoro::Task<Probe> probe();

    CoreState &_state;
    const ListenerPortHold &_ports;
};

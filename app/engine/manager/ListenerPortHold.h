#pragma once

#include "models/AppConfigModel.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>

struct CoreState;

// The listener ports a core configuration is built with ("mixed-port", "port", "socks-port").
struct ListenerPorts {
    std::optional<std::int64_t> mixed;
    std::optional<std::int64_t> http;
    std::optional<std::int64_t> socks;

    static ListenerPorts of(const AppConfigModel &settings);
    bool operator==(const ListenerPorts &) const = default;
};

// The ports the running proxy keeps: the start of the proxy takes the listener ports from the
// settings as they are now; every load after it (mode switch, TUN switch, restart) uses those
// until the listeners are stopped, so the core never moves away from the port the system proxy
// points at. An edit of the ports while the proxy runs takes effect at the next start.
class ListenerPortHold {
public:
    explicit ListenerPortHold(const CoreState &state) : _state(state) {}

    void hold();
    // The proxy is off: the next start takes the ports from the settings again.
    void release() { _held.reset(); }
    // The ports the running proxy's core was started with; nothing before the first start and
    // after a stop.
    const std::optional<ListenerPorts> &held() const { return _held; }
    // The held ports while the proxy runs, else those of the settings.
    ListenerPorts current() const;
    // Whether the mixed port accepts a TCP connection on 127.0.0.1: the listeners really serve,
    // not merely a port is configured.
    QCoro::Task<bool> isNetworkReady();

private:
    const CoreState &_state;
    std::optional<ListenerPorts> _held;
};

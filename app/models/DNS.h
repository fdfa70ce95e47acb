#pragma once

#include "models/ConfigJson.h"

namespace clash {

// The DNS section of the core configuration.
struct DNS {
    bool enable = true;
    QString listen;
    bool ipv6 = false;
    QString enhancedMode;
    QStringList nameserver;
    QStringList proxyServerNameserver;
    // Domain class → list of resolvers, in order.
    Json nameserverPolicy = Json::object();
    QStringList fakeIpFilter;
    QStringList fallback;
    Json fallbackFilter = Json::object();

    // All thirteen keys, the fake-ip range, filter mode and "respect-rules" fixed.
    Json toJson() const;
};

} // namespace clash

#pragma once

#include "models/ConfigJson.h"

#include <optional>

namespace clash {

// The TUN section of the core configuration.
struct Tun {
    bool enable = false;
    QString stack;
    std::optional<QString> device;
    bool autoRoute = true;
    bool autoRedirect = true;
    bool autoDetectInterface = true;
    QStringList dnsHijack;
    std::optional<QStringList> inet4RouteExcludeAddress;

    // Six keys always; "device" and "inet4-route-exclude-address" only when they hold something.
    Json toJson() const;
};

} // namespace clash

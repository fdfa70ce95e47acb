#include "models/ActionMethod.h"

#include <array>

namespace {

constexpr std::array<std::string_view, kActionMethodCount> kWireNames{
    "message",
    "initClash",
    "getIsInit",
    "getIsRunning",
    "forceGc",
    "shutdown",
    "validateConfig",
    "updateConfig",
    "getProxies",
    "changeProxy",
    "getTraffic",
    "getTotalTraffic",
    "resetTraffic",
    "asyncTestDelay",
    "getConnections",
    "closeConnections",
    "closeConnection",
    "getExternalProviders",
    "getExternalProvider",
    "updateGeoData",
    "updateExternalProvider",
    "sideLoadExternalProvider",
    "startLog",
    "stopLog",
    "startListener",
    "stopListener",
    "getCountryCode",
    "getMemory",
    "getProfile",
    "setFdMap",
    "setProcessMap",
    "setState",
    "startTun",
    "stopTun",
    "getRunTime",
    "updateDns",
    "getAndroidVpnOptions",
    "getCurrentProfileName",
};

static_assert(static_cast<int>(ActionMethod::getCurrentProfileName) == kActionMethodCount - 1);

} // namespace

std::string_view actionMethodWireName(ActionMethod method) {
    return kWireNames[static_cast<std::size_t>(method)];
}

QString actionMethodText(ActionMethod method) {
    const std::string_view name = actionMethodWireName(method);
    return QStringLiteral("ActionMethod.") + QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

std::optional<ActionMethod> actionMethodFromWireName(std::string_view name) {
    for (std::size_t i = 0; i < kWireNames.size(); ++i) {
        if (kWireNames[i] == name)
            return static_cast<ActionMethod>(i);
    }
    return std::nullopt;
}

#pragma once

#include <QString>

#include <optional>
#include <string_view>

// Every action the core knows, in the core's own order. The wire name of a value is its own name.
enum class ActionMethod {
    message,
    initClash,
    getIsInit,
    getIsRunning,
    forceGc,
    shutdown,
    validateConfig,
    updateConfig,
    getProxies,
    changeProxy,
    getTraffic,
    getTotalTraffic,
    resetTraffic,
    asyncTestDelay,
    getConnections,
    closeConnections,
    closeConnection,
    getExternalProviders,
    getExternalProvider,
    updateGeoData,
    updateExternalProvider,
    sideLoadExternalProvider,
    startLog,
    stopLog,
    startListener,
    stopListener,
    getCountryCode,
    getMemory,
    getProfile,
    setFdMap,
    setProcessMap,
    setState,
    startTun,
    stopTun,
    getRunTime,
    updateDns,
    getAndroidVpnOptions,
    getCurrentProfileName,
};

inline constexpr int kActionMethodCount = 38;

// "initClash"
std::string_view actionMethodWireName(ActionMethod method);
// "ActionMethod.initClash": the form used in log lines and action keys.
QString actionMethodText(ActionMethod method);
// The value whose wire name is exactly name.
std::optional<ActionMethod> actionMethodFromWireName(std::string_view name);

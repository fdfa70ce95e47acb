#pragma once

#include "models/ConfigJson.h"
#include "models/DNS.h"
#include "models/ProxyGroup.h"
#include "models/Sniffer.h"
#include "models/Tun.h"

#include <vector>

namespace clash {

// The whole core configuration: sent as JSON in "updateConfig" and written as the YAML profile.
// Its toJson() is the one place that fixes the key order of both.
struct ClashConfig {
    QString logLevel;
    bool ipv6 = false;
    bool allowLan = false;
    QString bindAddress;
    QString mode; // lower case: "rule", "global" or "direct"
    int mixedPort = 0;
    QString externalController;
    // Guards the core's control API, which listens on externalController.
    QString secret;
    Json profile = Json::object();
    Json geoxUrl = Json::object();
    Sniffer sniffer;
    DNS dns;
    Tun tun;
    // Entries already in their Proxy::toJson() form, in order.
    std::vector<Json> proxies;
    std::vector<ProxyGroup> proxyGroups;
    QStringList rules;

    // Every key always, in the core's order; the fixed options are written whatever the record holds.
    // The rvalue form moves the proxy entries instead of copying them.
    Json toJson() const &;
    Json toJson() &&;

private:
    Json build(std::vector<Json> proxyEntries) const;
};

} // namespace clash

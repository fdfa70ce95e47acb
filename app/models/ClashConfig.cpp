#include "models/ClashConfig.h"

namespace clash {

Json ClashConfig::toJson() const & {
    return build(proxies);
}

Json ClashConfig::toJson() && {
    return build(std::move(proxies));
}

Json ClashConfig::build(std::vector<Json> proxyEntries) const {
    Json json = Json::object();
    json["log-level"] = jsonText(logLevel);
    json["ipv6"] = ipv6;
    json["allow-lan"] = allowLan;
    json["bind-address"] = jsonText(bindAddress);
    json["mode"] = jsonText(mode);
    json["mixed-port"] = mixedPort;
    json["external-controller"] = jsonText(externalController);
    json["secret"] = jsonText(secret);
    json["external-ui"] = "";
    json["external-ui-url"] = "";
    json["unified-delay"] = false;
    json["geodata-mode"] = true;
    json["geodata-loader"] = "memconservative";
    json["tcp-concurrent"] = true;
    json["find-process-mode"] = "strict";
    json["global-client-fingerprint"] = "chrome";
    json["profile"] = profile;
    json["geox-url"] = geoxUrl;
    json["geo-auto-update"] = true;
    json["geo-update-interval"] = 24;
    json["sniffer"] = sniffer.toJson();
    json["dns"] = dns.toJson();
    json["tun"] = tun.toJson();

    Json proxyList = Json::array();
    proxyList.get_ref<Json::array_t &>() = std::move(proxyEntries);
    json["proxies"] = std::move(proxyList);

    Json groups = Json::array();
    for (const ProxyGroup &group : proxyGroups)
        groups.push_back(group.toJson());
    json["proxy-groups"] = std::move(groups);
    json["rules"] = jsonTextList(rules);
    return json;
}

} // namespace clash

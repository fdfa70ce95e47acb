#include "models/DNS.h"

namespace clash {

Json DNS::toJson() const {
    Json json = Json::object();
    json["enable"] = enable;
    json["listen"] = jsonText(listen);
    json["ipv6"] = ipv6;
    json["enhanced-mode"] = jsonText(enhancedMode);
    json["nameserver"] = jsonTextList(nameserver);
    json["proxy-server-nameserver"] = jsonTextList(proxyServerNameserver);
    json["nameserver-policy"] = nameserverPolicy;
    json["fake-ip-range"] = "198.18.0.1/16";
    json["fake-ip-filter-mode"] = "blacklist";
    json["fake-ip-filter"] = jsonTextList(fakeIpFilter);
    json["respect-rules"] = true;
    json["fallback"] = jsonTextList(fallback);
    json["fallback-filter"] = fallbackFilter;
    return json;
}

} // namespace clash

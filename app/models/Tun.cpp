#include "models/Tun.h"

namespace clash {

Json Tun::toJson() const {
    Json json = Json::object();
    json["enable"] = enable;
    json["stack"] = jsonText(stack);
    json["auto-route"] = autoRoute;
    json["auto-redirect"] = autoRedirect;
    json["auto-detect-interface"] = autoDetectInterface;
    json["dns-hijack"] = jsonTextList(dnsHijack);
    if (device && !device->isEmpty())
        json["device"] = jsonText(*device);
    if (inet4RouteExcludeAddress && !inet4RouteExcludeAddress->isEmpty())
        json["inet4-route-exclude-address"] = jsonTextList(*inet4RouteExcludeAddress);
    return json;
}

} // namespace clash

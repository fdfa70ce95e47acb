#include "models/ProxyGroup.h"

namespace clash {

Json ProxyGroup::toJson() const {
    Json json = Json::object();
    json["name"] = jsonText(name);
    json["type"] = jsonText(type);
    json["proxies"] = jsonTextList(proxies);
    return json;
}

} // namespace clash

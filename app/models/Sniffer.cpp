#include "models/Sniffer.h"

namespace clash {

Json Sniffer::toJson() const {
    Json json = Json::object();
    json["enable"] = enable;
    json["sniff"] = sniff;
    json["skip-domain"] = jsonTextList(skipDomain);
    return json;
}

} // namespace clash

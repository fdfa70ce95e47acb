#include "engine/service/ActionReplies.h"

#include <nlohmann/json.hpp>

namespace ActionReplies {

namespace {

using Json = nlohmann::ordered_json;

bool isFailureMap(const Json &data) {
    if (!data.is_object())
        return false;
    const auto it = data.find("success");
    return it != data.end() && it->is_boolean() && !it->get<bool>();
}

} // namespace

bool isReplyTimeout(const ActionResult &result) {
    if (!result.data() || !result.data()->is_object())
        return false;
    const Json &data = *result.data();
    const auto error = data.find("error");
    return isFailureMap(data) && error != data.end() && error->is_string() &&
           QString::fromStdString(error->get<std::string>()) == kReplyTimedOut;
}

bool asBool(const ActionResult &result) {
    if (!result.data())
        return false;
    const Json &data = *result.data();
    if (data.is_boolean())
        return data.get<bool>();
    if (data.is_string()) {
        const QString text = QString::fromStdString(data.get<std::string>());
        return text.toLower() == QLatin1String("true") || text == QLatin1String("1");
    }
    if (data.is_number_integer() || data.is_number_unsigned())
        return data.get<qint64>() != 0;
    if (data.is_number_float())
        return data.get<double>() != 0.0;
    if (isFailureMap(data))
        return false;
    return true;
}

QString asText(const ActionResult &result) {
    if (!result.data())
        return {};
    const Json &data = *result.data();
    if (data.is_string())
        return QString::fromStdString(data.get<std::string>());
    return QString::fromStdString(data.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace ActionReplies

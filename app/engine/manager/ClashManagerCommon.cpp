#include "engine/manager/ClashManagerCommon.h"

namespace clash_manager {

std::optional<QString> failureOf(const nlohmann::ordered_json &value) {
    if (!value.is_object())
        return std::nullopt;
    auto success = value.find("success");
    if (success == value.end() || !success->is_boolean() || success->get<bool>())
        return std::nullopt;
    auto error = value.find("error");
    if (error != value.end() && error->is_string())
        return QString::fromStdString(error->get<std::string>());
    return jsonText(value);
}

} // namespace clash_manager

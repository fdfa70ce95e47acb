#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

// How the dashboard's parts read the engine's JSON maps and write flags into the on-screen log.
namespace dashboard {

using Json = nlohmann::ordered_json;

inline QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

inline QString onOff(bool enabled) {
    return enabled ? QStringLiteral("启用") : QStringLiteral("禁用");
}

inline bool boolAt(const Json &map, const char *key) {
    if (!map.is_object())
        return false;
    const auto it = map.find(key);
    return it != map.end() && it->is_boolean() && it->get<bool>();
}

inline std::int64_t intAt(const Json &map, const char *key) {
    if (!map.is_object())
        return 0;
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return 0;
    if (!it->is_number_integer())
        throw std::runtime_error(std::string("\"") + key + "\" 不是整数: " + it->dump());
    return it->get<std::int64_t>();
}

inline Json mapAt(const Json &map, const char *key) {
    if (!map.is_object())
        return Json::object();
    const auto it = map.find(key);
    return it != map.end() && it->is_object() ? *it : Json::object();
}

inline QString jsonText(const Json &value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

// A task's data when it is a map, else an empty map.
template<typename Result>
Json dataMap(const Result &result) {
    return result.data() && result.data()->is_object() ? *result.data() : Json::object();
}

} // namespace dashboard

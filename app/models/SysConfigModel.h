#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

// The service's system configuration, mostly web links. Fields are named after their JSON keys.
struct SysConfigModel {
    std::optional<QString> app_name{};
    std::optional<QString> app_url{};
    std::optional<QString> affurl{};
    std::optional<QString> user_login_url{};
    std::optional<QString> user_login_url_ke{};
    std::optional<QString> user_buy{};
    std::optional<QString> user_ticket{};
    std::optional<QString> user_reg{};
    std::optional<QString> user_reset{};
    std::optional<QString> user_tutorial{};
    std::optional<QString> user_rofile{};
    std::optional<QString> user_download{};
    std::optional<std::int64_t> tag{};

    // Throws JsonTypeError when a value does not fit its field's kind.
    static SysConfigModel fromJson(const nlohmann::ordered_json &json);
    nlohmann::ordered_json toJson() const;

    bool operator==(const SysConfigModel &) const = default;
};

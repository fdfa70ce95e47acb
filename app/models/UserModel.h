#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

// The account details. Fields are named after their JSON keys; numbers arrive as any JSON number
// and are truncated toward zero; the traffic fields "transfer_enable", "u" and "d" keep whatever
// the service sends (a number or a text).
struct UserModel {
    std::optional<std::int64_t> id{};
    std::optional<QString> nickname{};
    std::optional<QString> account{};
    std::optional<std::int64_t> port{};
    std::optional<QString> passwd{};
    std::optional<QString> uuid{};
    std::optional<nlohmann::ordered_json> transfer_enable{};
    std::optional<QString> unusedTraffic{};
    std::optional<nlohmann::ordered_json> u{};
    std::optional<nlohmann::ordered_json> d{};
    std::optional<std::int64_t> t{};
    std::optional<std::int64_t> enable{};
    std::optional<std::int64_t> speed_limit{};
    std::optional<std::int64_t> credit{};
    std::optional<QString> expired_at{};
    std::optional<nlohmann::ordered_json> ban_time{};
    std::optional<QString> level{};
    std::optional<nlohmann::ordered_json> group{};
    std::optional<std::int64_t> last_login{};
    std::optional<nlohmann::ordered_json> reset_time{};
    std::optional<std::int64_t> invite_num{};
    std::optional<nlohmann::ordered_json> user_group_id{};
    std::optional<std::int64_t> status{};
    std::optional<QString> code{};

    // Throws JsonTypeError when a value does not fit its field's kind.
    static UserModel fromJson(const nlohmann::ordered_json &json);
    nlohmann::ordered_json toJson() const;

    bool operator==(const UserModel &) const = default;
};

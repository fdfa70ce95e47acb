#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

// The account inside a sign-in answer. Fields are named after their JSON keys; integers must be
// integer literals. "email", "name" and "created_at" fall back to "account", "nickname" and
// "expired_at" when missing or null.
struct UserData {
    std::optional<std::int64_t> id{};
    std::optional<QString> email{};
    std::optional<QString> name{};
    std::optional<QString> avatar{};
    std::optional<QString> created_at{};
    std::optional<QString> updated_at{};
    std::optional<QString> nickname{};
    std::optional<QString> account{};
    std::optional<std::int64_t> port{};
    std::optional<QString> passwd{};
    std::optional<QString> uuid{};
    std::optional<std::int64_t> transfer_enable{};
    std::optional<QString> unusedTraffic{};
    std::optional<std::int64_t> u{};
    std::optional<std::int64_t> d{};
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
    static UserData fromJson(const nlohmann::ordered_json &json);
    nlohmann::ordered_json toJson() const;

    bool operator==(const UserData &) const = default;
};

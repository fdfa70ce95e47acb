#pragma once

#include "models/UserData.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// The answer to a sign-in: the token, the account and the service's links. Build one directly
// with designated initialisers (LoginModel{.token = token}) or decode it with fromJson.
struct LoginModel {
    std::optional<QString> token{};
    std::optional<UserData> user{};
    std::optional<QString> tutorial{};
    std::optional<QString> swoftdownload{};
    std::optional<QString> affurl{};
    std::optional<QString> user_login_url{};
    std::optional<QString> user_buy{};
    std::optional<QString> user_ticket{};
    std::optional<QString> clash_config{};
    std::optional<QString> subUrl{};
    std::optional<QString> subUrl2{};

    // Takes the token from "token", "access_token" or data's "access_token"; the account from
    // data's "user", the top-level "user" or the data object itself; each link from data before the
    // top level. Throws JsonTypeError when a chosen value does not fit.
    static LoginModel fromJson(const nlohmann::ordered_json &json);
    // "token", then "data" holding the account, then the links; absent fields leave no key.
    nlohmann::ordered_json toJson() const;

    bool operator==(const LoginModel &) const = default;
};

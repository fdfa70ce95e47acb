#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

// The answer to the version check. Fields are named after their JSON keys; the release notes
// "appmsg" are kept cut to what a dialog shows.
struct UpdateVersionModel {
    std::optional<std::int64_t> id{};
    std::optional<QString> appname{};
    std::optional<QString> appversion{};
    std::optional<QString> appdownload{};
    std::optional<QString> appmsg{};
    std::optional<QString> appdown{};
    std::optional<std::int64_t> versionupdate{};

    // Throws JsonTypeError when a value does not fit its field's kind.
    static UpdateVersionModel fromJson(const nlohmann::ordered_json &json);
    nlohmann::ordered_json toJson() const;

    bool operator==(const UpdateVersionModel &) const = default;
};

#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// The keys of a JSON object in the order they are written.
inline std::vector<std::string> keysOf(const nlohmann::ordered_json &object) {
    std::vector<std::string> keys;
    for (const auto &[key, value] : object.items())
        keys.push_back(key);
    return keys;
}

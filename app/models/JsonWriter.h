#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// Builds a JSON object key by key in the order the keys are put; absent values leave no key.
class JsonWriter {
public:
    void put(const char *key, const std::optional<QString> &value) {
        if (value)
            _object[key] = value->toStdString();
    }
    void put(const char *key, const std::optional<std::int64_t> &value) {
        if (value)
            _object[key] = *value;
    }
    void put(const char *key, const std::optional<bool> &value) {
        if (value)
            _object[key] = *value;
    }
    void put(const char *key, const std::optional<nlohmann::ordered_json> &value) {
        if (value && !value->is_null())
            _object[key] = *value;
    }
    void put(const char *key, const std::optional<QStringList> &value);
    void put(const char *key, const std::optional<std::vector<std::pair<QString, QString>>> &value);
    void put(const char *key, const std::optional<std::vector<std::pair<QString, bool>>> &value);
    void put(const char *key, const std::optional<QDateTime> &value);

    nlohmann::ordered_json take() { return std::move(_object); }

private:
    nlohmann::ordered_json _object = nlohmann::ordered_json::object();
};

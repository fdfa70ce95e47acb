#include "models/JsonWriter.h"

#include "models/JsonReader.h"

void JsonWriter::put(const char *key, const std::optional<QStringList> &value) {
    if (!value)
        return;
    auto list = nlohmann::ordered_json::array();
    for (const QString &entry : *value)
        list.push_back(entry.toStdString());
    _object[key] = std::move(list);
}

void JsonWriter::put(const char *key, const std::optional<std::vector<std::pair<QString, QString>>> &value) {
    if (!value)
        return;
    auto map = nlohmann::ordered_json::object();
    for (const auto &[name, entry] : *value)
        map[name.toStdString()] = entry.toStdString();
    _object[key] = std::move(map);
}

void JsonWriter::put(const char *key, const std::optional<std::vector<std::pair<QString, bool>>> &value) {
    if (!value)
        return;
    auto map = nlohmann::ordered_json::object();
    for (const auto &[name, entry] : *value)
        map[name.toStdString()] = entry;
    _object[key] = std::move(map);
}

void JsonWriter::put(const char *key, const std::optional<QDateTime> &value) {
    if (value)
        _object[key] = JsonReader::dateTimeText(*value).toStdString();
}

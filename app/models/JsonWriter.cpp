#include "models/JsonWriter.h"

#include "models/BoundedJson.h"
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
    // Built in one pass: the map's own operator[] looks for each name among all earlier ones,
    // which made a hosts map of 10 000 entries cost a quarter of a second at every save.
    auto map = nlohmann::ordered_json::object();
    JsonObjectBuilder members(map);
    for (const auto &[name, entry] : *value)
        members.member(name.toStdString()) = entry.toStdString();
    _object[key] = std::move(map);
}

void JsonWriter::put(const char *key, const std::optional<std::vector<std::pair<QString, bool>>> &value) {
    if (!value)
        return;
    auto map = nlohmann::ordered_json::object();
    JsonObjectBuilder members(map);
    for (const auto &[name, entry] : *value)
        members.member(name.toStdString()) = entry;
    _object[key] = std::move(map);
}

void JsonWriter::put(const char *key, const std::optional<QDateTime> &value) {
    if (value)
        _object[key] = JsonReader::dateTimeText(*value).toStdString();
}

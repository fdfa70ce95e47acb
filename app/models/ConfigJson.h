#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

// Text and lists of text as the core configuration's JSON values. The configuration keeps key
// order everywhere, so every map in it is an ordered_json.
namespace clash {

using Json = nlohmann::ordered_json;

// UTF-8 of a text. Hosts, ids and keys are plain ASCII: those skip the intermediate byte array.
inline std::string utf8(const QString &text) {
    const qsizetype size = text.size();
    const QChar *chars = text.constData();
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = chars[i].unicode();
        if (unit >= 0x80)
            return text.toStdString();
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(unit);
    }
    return bytes;
}

inline Json jsonText(const QString &text) {
    return Json(utf8(text));
}

// An empty map with room for its keys, so it does not grow key by key.
inline Json jsonObject(std::size_t keys) {
    Json object = Json::object();
    object.get_ref<Json::object_t &>().reserve(keys);
    return object;
}

inline Json jsonTextList(const QStringList &list) {
    Json array = Json::array();
    array.get_ref<Json::array_t &>().reserve(static_cast<std::size_t>(list.size()));
    for (const QString &item : list)
        array.push_back(utf8(item));
    return array;
}

} // namespace clash

#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

// Text and lists of text as the core configuration's JSON values. The configuration keeps key
// order everywhere, so every map in it is an ordered_json.
namespace clash {

using Json = nlohmann::ordered_json;

inline Json jsonText(const QString &text) {
    return Json(text.toStdString());
}

inline Json jsonTextList(const QStringList &list) {
    Json array = Json::array();
    for (const QString &item : list)
        array.push_back(item.toStdString());
    return array;
}

} // namespace clash

#pragma once

#include <QColor>
#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// How a connection record reads on its card. Pure functions of the record (and of the local
// time zone, for start times written with an offset).
class ConnectionFormat {
public:
    using Json = nlohmann::ordered_json;

    // An ISO 8601 date-time: with "Z" or an offset it is that instant; without, local time as
    // written. Fractions of any length (the core writes nanoseconds) are cut to milliseconds.
    static std::optional<QDateTime> parseStart(const QString &text);
    // HH:mm:ss; an instant in local time, a time without offset as written; "" for ""; text that
    // does not parse as it is.
    static QString startTimeText(const QString &text);
    // "0 B" for an absent value or one that is neither an integer nor decimal text; B, KB, MB.
    static QString bytesText(const Json *value);

    // Text of a key of the record, of its "metadata" when inMetadata; "" when missing, null or
    // not text.
    static QString text(const Json &record, const char *key);
    static QString metadataText(const Json &record, const char *key);
    // A port: an integer or decimal text, else 0.
    static qint64 metadataPort(const Json &record, const char *key);

    // "host", or "destinationIP" when "host" is empty.
    static QString title(const Json &record);
    static QString typeChipText(const Json &record);
    static QColor typeChipColor(const QString &type);
    static QString sourceAddress(const Json &record);
    static QString destinationAddress(const Json &record);
    // The last segment of "processPath"; "" when it is empty.
    static QString processName(const Json &record);
    // The chain names joined with " → "; "" when "chains" is missing or empty.
    static QString chainText(const Json &record);
    // The rule with its payload in brackets when there is one; "" when "rule" is empty.
    static QString ruleText(const Json &record);
    // "上传/下载" value, or nothing when either count is missing.
    static std::optional<QString> trafficText(const Json &record);
};

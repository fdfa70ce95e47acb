#pragma once

#include "models/JsonTypeError.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

// Reads the optional fields of a decoded JSON object by kind. A missing key or a null value
// gives nothing; a value of another kind throws JsonTypeError. Nothing is converted from text.
// A reader may bound its texts: one longer than maxTextChars (UTF-16 code units) throws
// JsonTypeError too, as does a value kept as decoded whose compact JSON text is longer.
class JsonReader {
public:
    static constexpr qsizetype kUnbounded = std::numeric_limits<qsizetype>::max();

    // Throws JsonTypeError when value is not a JSON object.
    JsonReader(const nlohmann::ordered_json &value, const char *record, qsizetype maxTextChars = kUnbounded);

    // Whether the key exists with a non-null value.
    bool present(const char *key) const;
    const nlohmann::ordered_json &raw(const char *key) const;

    std::optional<QString> text(const char *key) const;
    // A text with a bound of its own in place of the reader's.
    std::optional<QString> textWithin(const char *key, qsizetype maxChars) const;
    // Words meant to be shown as written (release notes): never refused for their length, but
    // cut to what a dialog shows (OutsideText).
    std::optional<QString> shownText(const char *key) const;
    // The value at key, or at fallbackKey when key is missing or null.
    std::optional<QString> text(const char *key, const char *fallbackKey) const {
        return text(present(key) ? key : fallbackKey);
    }
    // Any JSON number, truncated toward zero; a value outside the 64-bit range is a type error.
    std::optional<std::int64_t> number(const char *key) const;
    // An integer literal only: 5 is accepted, 5.0 and 5e0 are not.
    std::optional<std::int64_t> integer(const char *key) const;
    std::optional<std::int64_t> integer(const char *key, const char *fallbackKey) const {
        return integer(present(key) ? key : fallbackKey);
    }
    std::optional<bool> boolean(const char *key) const;
    // Any value, kept as decoded.
    std::optional<nlohmann::ordered_json> any(const char *key) const;
    // A JSON object, kept as decoded.
    std::optional<nlohmann::ordered_json> object(const char *key) const;
    // An array whose every element is a string.
    std::optional<QStringList> textList(const char *key) const;
    // An object whose every value is a string / a boolean, in the object's key order. A value of
    // another kind fails the read, unless skip is given: then that entry is left out and handed
    // to skip (its name and value).
    using SkipEntry = std::function<void(const std::string &name, const nlohmann::ordered_json &value)>;
    std::optional<std::vector<std::pair<QString, QString>>> textMap(const char *key, const SkipEntry &skip = {}) const;
    std::optional<std::vector<std::pair<QString, bool>>> flagMap(const char *key, const SkipEntry &skip = {}) const;
    // A string holding an ISO-8601 date-time.
    std::optional<QDateTime> dateTime(const char *key) const;

    [[noreturn]] void fail(const char *key, const char *expected, const nlohmann::ordered_json &actual) const;

    static QString toQString(const nlohmann::ordered_json &value) {
        return QString::fromStdString(value.get<std::string>());
    }
    // An ISO-8601 date-time, as it is written by dateTimeText; nothing when it does not parse.
    // A local time stays local, "Z" gives UTC, an offset is kept (+00:00 gives UTC); an offset
    // beyond -14:00 to +14:00, or with minutes past 59, does not parse.
    static std::optional<QDateTime> parseDateTime(const QString &text);
    // Local times without a zone suffix, UTC times with "Z", others with their offset "+HH:MM";
    // always six fractional digits. Whatever parseDateTime read, this writes so that it reads back.
    static QString dateTimeText(const QDateTime &value);
    // Truncates a JSON number toward zero; nothing when it is not a number or outside 64 bits.
    static std::optional<std::int64_t> truncatedNumber(const nlohmann::ordered_json &value);

private:
    // Throws when value, a string, is longer than maxChars.
    void checkLength(const char *key, const nlohmann::ordered_json &value, qsizetype maxChars) const;
    [[noreturn]] void failLength(const char *key, qsizetype maxChars) const;

    const nlohmann::ordered_json &_object;
    const char *_record;
    qsizetype _maxTextChars;
};

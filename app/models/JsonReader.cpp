#include "models/JsonReader.h"

#include "foundation/LogExcerpt.h"
#include "foundation/OutsideText.h"

#include <QRegularExpression>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// A value quoted in a complaint about it: enough to recognise, never the whole of a long one.
constexpr qsizetype kQuotedValueChars = 64;

const nlohmann::ordered_json &nullValue() {
    static const nlohmann::ordered_json value;
    return value;
}

} // namespace

JsonReader::JsonReader(const nlohmann::ordered_json &value, const char *record, qsizetype maxTextChars)
    : _object(value), _record(record), _maxTextChars(maxTextChars) {
    if (!value.is_object())
        throw JsonTypeError(std::string(record) + ": 需要 JSON 对象, 实际为 " + value.type_name());
}

void JsonReader::fail(const char *key, const char *expected, const nlohmann::ordered_json &actual) const {
    throw JsonTypeError(std::string(_record) + " 字段 \"" + key + "\" 类型错误: 需要 " + expected + ", 实际为 " +
                            actual.type_name(),
                        key, JsonTypeError::Problem::wrongType);
}

void JsonReader::checkLength(const char *key, const nlohmann::ordered_json &value, qsizetype maxChars) const {
    if (maxChars == kUnbounded)
        return;
    const std::string &utf8 = value.get_ref<const std::string &>();
    // A code unit takes 1 to 3 bytes of UTF-8: only a text between the two limits is counted.
    const auto bytes = static_cast<qsizetype>(utf8.size());
    if (bytes <= maxChars)
        return;
    if (bytes / 3 > maxChars || QString::fromStdString(utf8).size() > maxChars)
        failLength(key, maxChars);
}

void JsonReader::failLength(const char *key, qsizetype maxChars) const {
    throw JsonTypeError(std::string(_record) + " 字段 \"" + key + "\" 超过 " + std::to_string(maxChars) + " 个字符", key,
                        JsonTypeError::Problem::tooLong, maxChars);
}

bool JsonReader::present(const char *key) const {
    const auto it = _object.find(key);
    return it != _object.end() && !it->is_null();
}

const nlohmann::ordered_json &JsonReader::raw(const char *key) const {
    const auto it = _object.find(key);
    return it == _object.end() ? nullValue() : *it;
}

std::optional<QString> JsonReader::text(const char *key) const {
    return textWithin(key, _maxTextChars);
}

std::optional<QString> JsonReader::textWithin(const char *key, qsizetype maxChars) const {
    const auto &value = raw(key);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string())
        fail(key, "string", value);
    checkLength(key, value, maxChars);
    return toQString(value);
}

std::optional<QString> JsonReader::shownText(const char *key) const {
    const auto &value = raw(key);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string())
        fail(key, "string", value);
    return OutsideText::shown(value.get_ref<const std::string &>());
}

std::optional<std::int64_t> JsonReader::truncatedNumber(const nlohmann::ordered_json &value) {
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        // 2^63 is exactly representable; every double below it and at least -2^63 fits.
        constexpr double kLimit = 9223372036854775808.0;
        if (!std::isfinite(d) || d >= kLimit || d < -kLimit)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::int64_t> JsonReader::number(const char *key) const {
    const auto &value = raw(key);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_number())
        fail(key, "number", value);
    const auto n = truncatedNumber(value);
    if (!n)
        throw JsonTypeError(std::string(_record) + " 字段 \"" + key + "\" 超出 64 位整数范围", key,
                            JsonTypeError::Problem::outOfRange);
    return n;
}

std::optional<std::int64_t> JsonReader::integer(const char *key) const {
    const auto &value = raw(key);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_number_integer())
        fail(key, "int", value);
    const auto n = truncatedNumber(value);
    if (!n)
        throw JsonTypeError(std::string(_record) + " 字段 \"" + key + "\" 超出 64 位整数范围", key,
                            JsonTypeError::Problem::outOfRange);
    return n;
}

std::optional<bool> JsonReader::boolean(const char *key) const {
    const auto &value = raw(key);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_boolean())
        fail(key, "bool", value);
    return value.get<bool>();
}

std::optional<nlohmann::ordered_json> JsonReader::any(const char *key) const {
    const auto &value = raw(key);
    if (value.is_null())
        return std::nullopt;
    if (value.is_string()) {
        checkLength(key, value, _maxTextChars);
    } else if (value.is_structured() && _maxTextChars != kUnbounded) {
        const std::string compact = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        if (static_cast<qsizetype>(compact.size()) > _maxTextChars)
            failLength(key, _maxTextChars);
    }
    return value;
}

std::optional<nlohmann::ordered_json> JsonReader::object(const char *key) const {
    const auto &value = raw(key);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_object())
        fail(key, "object", value);
    return value;
}

std::optional<QStringList> JsonReader::textList(const char *key) const {
    const auto &value = raw(key);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_array())
        fail(key, "array", value);
    QStringList list;
    for (const auto &element : value) {
        if (!element.is_string())
            fail(key, "string 元素", element);
        checkLength(key, element, _maxTextChars);
        list << toQString(element);
    }
    return list;
}

std::optional<std::vector<std::pair<QString, QString>>> JsonReader::textMap(const char *key, const SkipEntry &skip) const {
    const auto &value = raw(key);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_object())
        fail(key, "object", value);
    std::vector<std::pair<QString, QString>> map;
    for (const auto &[name, entry] : value.items()) {
        if (entry.is_string()) {
            checkLength(key, entry, _maxTextChars);
            map.emplace_back(QString::fromStdString(name), toQString(entry));
        } else if (skip)
            skip(name, entry);
        else
            fail(key, "string 值", entry);
    }
    return map;
}

std::optional<std::vector<std::pair<QString, bool>>> JsonReader::flagMap(const char *key, const SkipEntry &skip) const {
    const auto &value = raw(key);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_object())
        fail(key, "object", value);
    std::vector<std::pair<QString, bool>> map;
    for (const auto &[name, entry] : value.items()) {
        if (entry.is_boolean())
            map.emplace_back(QString::fromStdString(name), entry.get<bool>());
        else if (skip)
            skip(name, entry);
        else
            fail(key, "bool 值", entry);
    }
    return map;
}

std::optional<QDateTime> JsonReader::dateTime(const char *key) const {
    const auto text = this->text(key);
    if (!text)
        return std::nullopt;
    auto parsed = parseDateTime(*text);
    if (!parsed)
        throw JsonTypeError(std::string(_record) + " 字段 \"" + key + "\" 不是有效的日期时间: " +
                            logExcerpt(*text, kQuotedValueChars).toStdString());
    return parsed;
}

std::optional<QDateTime> JsonReader::parseDateTime(const QString &text) {
    // Date, "T" or a space, time with optional seconds and fraction, optional "Z" or offset.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?$)"));
    const auto match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    // ISO-8601 counts a year 0000 (1 BC), which QDate, having no year 0, numbers -1.
    const int year = match.captured(1).toInt();
    const QDate date(year == 0 ? -1 : year, match.captured(2).toInt(), match.captured(3).toInt());
    const QString fraction = match.captured(7);
    const int ms = fraction.isEmpty() ? 0 : (fraction + QStringLiteral("00")).left(3).toInt();
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt(), ms);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const QString zone = match.captured(8);
    if (zone.isEmpty())
        return QDateTime(date, time);
    if (zone == QLatin1String("Z") || zone == QLatin1String("z"))
        return QDateTime(date, time, Qt::UTC);
    const QString digits = zone.mid(1).remove(QLatin1Char(':'));
    const int hours = digits.left(2).toInt();
    const int minutes = digits.mid(2).toInt();
    // No place is further than 14 hours from UTC; a larger offset, or minutes past 59, is no
    // offset at all, and would be written back as one this reader refuses ("+99:99" as "+100:39").
    constexpr int kMaxOffsetMinutes = 14 * 60;
    if (minutes > 59 || hours * 60 + minutes > kMaxOffsetMinutes)
        return std::nullopt;
    int offsetSeconds = (hours * 60 + minutes) * 60;
    if (zone.startsWith(QLatin1Char('-')))
        offsetSeconds = -offsetSeconds;
    // The offset is kept, not converted away: in UTC a time in the first or last hours of the
    // years 0000-9999 falls outside them, and would be written as a year this reader refuses.
    return QDateTime(date, time, Qt::OffsetFromUTC, offsetSeconds);
}

QString JsonReader::dateTimeText(const QDateTime &value) {
    QString zone;
    switch (value.timeSpec()) {
    case Qt::LocalTime:
        break;
    case Qt::UTC:
        zone = QStringLiteral("Z");
        break;
    case Qt::OffsetFromUTC:
    case Qt::TimeZone: {
        const int offset = value.offsetFromUtc();
        const int minutes = std::abs(offset) / 60;
        zone = QStringLiteral("%1%2:%3")
                   .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                   .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                   .arg(minutes % 60, 2, 10, QLatin1Char('0'));
        break;
    }
    }
    // Date and time as seen at that offset; QDate's year -1 is ISO-8601's 0000.
    const int year = value.date().year();
    return QStringLiteral("%1").arg(year < 0 ? year + 1 : year, 4, 10, QLatin1Char('0')) +
           value.toString(QStringLiteral("-MM-ddTHH:mm:ss.zzz")) + QStringLiteral("000") + zone;
}

/*
 * Implements the read-side helpers of Value: typed conversions that fall back to an empty result
 * instead of throwing, lookup by text key in an ordered map, and a JSON-like rendering that
 * recurses through lists and maps.
 */
#include "embedding/Value.h"

#include <QStringList>

namespace embed {

// Doubles are not converted, so 2.0 yields nothing.
std::optional<std::int64_t> Value::toInteger() const {
    if (const auto *v = getIf<std::int32_t>())
        return *v;
    if (const auto *v = getIf<std::int64_t>())
        return *v;
    return std::nullopt;
}

// Empty text for a non-string cannot be told apart from a stored empty string.
QString Value::toString() const {
    if (const auto *v = getIf<QString>())
        return *v;
    return {};
}

// A linear scan in stored order; keys that are not text are skipped, and among duplicate keys the
// first wins.
Value Value::operator[](const QString &key) const {
    if (const auto *map = getIf<ValueMap>()) {
        for (const auto &[k, v] : *map)
            if (const auto *text = k.getIf<QString>(); text && *text == key)
                return v;
    }
    return {};
}

namespace {

template<typename List>
QString describeNumbers(const List &list) {
    QStringList parts;
    for (auto n : list)
        parts << QString::number(n);
    return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}

} // namespace

QString Value::describe() const {
    return std::visit(
        [](const auto &v) -> QString {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return QStringLiteral("null");
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? QStringLiteral("true") : QStringLiteral("false");
            } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                                 std::is_same_v<T, double>) {
                return QString::number(v);
            } else if constexpr (std::is_same_v<T, QString>) {
                return QLatin1Char('"') + v + QLatin1Char('"');
            } else if constexpr (std::is_same_v<T, ByteList>) {
                // Byte lists show as hex, so the bytes 0x01 0xff read "bytes(01ff)".
                return QStringLiteral("bytes(") + QString::fromLatin1(v.toHex()) + QLatin1Char(')');
            } else if constexpr (std::is_same_v<T, ValueList>) {
                QStringList parts;
                for (const auto &item : v)
                    parts << item.describe();
                return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
            } else if constexpr (std::is_same_v<T, ValueMap>) {
                QStringList parts;
                for (const auto &[key, value] : v)
                    parts << key.describe() + QLatin1Char(':') + value.describe();
                return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
            } else {
                // Reached only by the four number list types, the alternatives not handled above.
                return describeNumbers(v);
            }
        },
        _storage);
}

} // namespace embed

#pragma once

#include "embedding/Value.h"

#include <QString>

#include <optional>

// Reads one named argument of a method call. An argument that is missing or of another type
// reads as nothing, which the plug-ins answer with the error kBadArgs.
namespace arguments {

inline const QString kBadArgs = QStringLiteral("BAD_ARGS");

inline std::optional<double> number(const embed::Value &map, const char *key) {
    const embed::Value value = map[QString::fromLatin1(key)];
    if (const auto integer = value.toInteger())
        return static_cast<double>(*integer);
    if (const double *real = value.getIf<double>())
        return *real;
    return std::nullopt;
}

inline std::optional<bool> flag(const embed::Value &map, const char *key) {
    const embed::Value value = map[QString::fromLatin1(key)];
    if (const bool *b = value.getIf<bool>())
        return *b;
    return std::nullopt;
}

inline std::optional<QString> text(const embed::Value &map, const char *key) {
    const embed::Value value = map[QString::fromLatin1(key)];
    if (const QString *s = value.getIf<QString>())
        return *s;
    return std::nullopt;
}

} // namespace arguments

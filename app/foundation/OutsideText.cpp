#include "foundation/OutsideText.h"

#include <algorithm>

QString OutsideText::shown(const QString &text) {
    if (text.size() <= kShownChars)
        return text;
    qsizetype cut = kShownChars;
    // A character outside the basic plane is two code units: it goes whole or not at all.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QChar(0x2026);
}

QString OutsideText::shown(const std::string &utf8) {
    // Every character takes at most 4 bytes, so this many hold more characters than the cut
    // keeps; a sequence split at the end decodes past the cut and goes with the rest.
    const std::size_t enough = static_cast<std::size_t>(kShownChars + 1) * 4;
    const std::size_t read = std::min(utf8.size(), enough);
    return shown(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(read)));
}

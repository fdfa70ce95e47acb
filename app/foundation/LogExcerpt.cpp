#include "foundation/LogExcerpt.h"

QString logExcerpt(const QString &text, qsizetype maxChars) {
    if (text.size() <= maxChars)
        return text;
    qsizetype cut = maxChars;
    // A surrogate pair stays whole or goes whole.
    if (cut > 0 && text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QStringLiteral("…(共 %1 字符)").arg(text.size());
}

std::string logExcerpt(std::string_view utf8, std::size_t maxBytes) {
    if (utf8.size() <= maxBytes)
        return std::string(utf8);
    std::size_t cut = maxBytes;
    // Back to the start of the character the bound falls in: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(utf8.substr(0, cut)) + "…(共 " + std::to_string(utf8.size()) + " 字节)";
}

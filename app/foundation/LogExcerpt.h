#pragma once

#include <QString>

#include <cstddef>
#include <string>
#include <string_view>

// Outside text (a file's content, a value or key from it, a decoder's complaint quoting it) is
// cut to a bound before it is put into a log line: the log files have no size limit, and one
// damaged value of megabytes made a log line of megabytes. Real values quoted this way (the "tun"
// map the settings store logs is about 200 characters) stay whole.
inline constexpr qsizetype kLogExcerptChars = 1000;

// text whole when it has at most maxChars characters; else its first maxChars characters, "…"
// and its whole length ("…(共 N 字符)").
QString logExcerpt(const QString &text, qsizetype maxChars = kLogExcerptChars);
// The same for UTF-8 bytes: cut at a character's start, never inside one ("…(共 N 字节)").
std::string logExcerpt(std::string_view utf8, std::size_t maxBytes);

#pragma once

#include <QString>

#include <string>

// Words of an outside peer that the client shows or writes down as they came (a refusal of the
// service, its release notes, an answer quoted in a log line), at a length a dialog can show:
// a scrolling dialog reads 2 000 characters at once, while a label laying out 2 million froze
// the window for minutes. A longer text is cut there and ends in "…".
class OutsideText {
public:
    static constexpr qsizetype kShownChars = 2000;

    static QString shown(const QString &text);
    // The same for UTF-8 text, reading no more of it than the cut keeps.
    static QString shown(const std::string &utf8);
};

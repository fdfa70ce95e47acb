#pragma once

#include "settings/PasswordManager.h"

#include <QChar>
#include <QString>

#include <vector>

// Texts a password field may be given (a paste keeps its line breaks) that sudo would not read as
// one password, around the right one, with what the dialogs say about each.
struct UnreadablePassword {
    const char *name;
    QString text;
    QString message;
    // The screenshot of the dialog showing it ("<prefix>_<kind>"), for the first of each kind;
    // empty for the others.
    QString kind;
};

inline std::vector<UnreadablePassword> unreadablePasswords(const QString &right) {
    return {
        {"three lines", QStringLiteral("w1\nw2\nw3"), PasswordManager::kLineBreakMessage, QStringLiteral("line_break")},
        {"a wrong line before the right one", QStringLiteral("wrong\n") + right, PasswordManager::kLineBreakMessage, {}},
        {"a carriage return", right + QStringLiteral("\r\n"), PasswordManager::kLineBreakMessage, {}},
        {"a NUL", right + QChar(u'\0') + QStringLiteral("junk"), PasswordManager::kNulMessage, QStringLiteral("nul")},
        {"10 000 characters", QString(10000, QLatin1Char('x')), PasswordManager::kTooLongMessage, QStringLiteral("too_long")},
        {"171 CJK characters", QStringLiteral("汉").repeated(171), PasswordManager::kTooLongMessage, {}},
    };
}

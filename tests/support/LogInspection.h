#pragma once

#include "foundation/AppLogger.h"

#include <QStringList>

#include <optional>
#include <ostream>

// Questions tests ask of the log's in-memory lines.

// The messages of one type of log, oldest first.
inline QStringList loggedMessages(LogType type = LogType::app) {
    QStringList lines;
    for (const auto &entry : AppLogger::getInstance().memoryLogs(type))
        lines << entry.message;
    return lines;
}

// Whether some message of the app log contains text.
inline bool appLogged(const QString &text) {
    return !loggedMessages().filter(text).isEmpty();
}

inline int countLogged(LogType type, const QString &message, std::optional<LogLevel> level = std::nullopt) {
    int count = 0;
    for (const auto &entry : AppLogger::getInstance().memoryLogs(type))
        count += entry.message == message && (!level || entry.level == *level);
    return count;
}

inline int countLoggedStartingWith(LogType type, const QString &prefix) {
    int count = 0;
    for (const auto &entry : AppLogger::getInstance().memoryLogs(type))
        count += entry.message.startsWith(prefix);
    return count;
}

// Whether any line of any type, error text included, contains the text (for secrets).
inline bool anyLogContains(const QString &text) {
    for (LogType type : kAllLogTypes) {
        for (const auto &entry : AppLogger::getInstance().memoryLogs(type)) {
            if (entry.toString().contains(text))
                return true;
        }
    }
    return false;
}

// Writes the whole app log, one line an entry, error text included (to explain a failed test).
inline void printAppLog(std::ostream &out) {
    for (const auto &entry : AppLogger::getInstance().memoryLogs(LogType::app))
        out << entry.toString().toStdString() << "\n";
}

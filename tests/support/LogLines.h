#pragma once

#include "core/AppLogger.h"

#include <QStringList>

// The messages the app log holds in memory, oldest first.
inline QStringList appLogMessages() {
    QStringList lines;
    for (const auto &entry : AppLogger::getInstance().memoryLogs(LogType::app))
        lines << entry.message;
    return lines;
}

// Whether some message of the app log contains text.
inline bool appLogged(const QString &text) {
    return !appLogMessages().filter(text).isEmpty();
}

#pragma once

#include <QString>

enum class TaskStatus { pending, running, completed, failed, cancelled };

// "TaskStatus.pending" …
inline QString toString(TaskStatus status) {
    switch (status) {
    case TaskStatus::pending:
        return QStringLiteral("TaskStatus.pending");
    case TaskStatus::running:
        return QStringLiteral("TaskStatus.running");
    case TaskStatus::completed:
        return QStringLiteral("TaskStatus.completed");
    case TaskStatus::failed:
        return QStringLiteral("TaskStatus.failed");
    case TaskStatus::cancelled:
        return QStringLiteral("TaskStatus.cancelled");
    }
    return {};
}

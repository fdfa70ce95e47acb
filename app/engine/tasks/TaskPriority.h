#pragma once

#include <QString>

// Scheduling scans the priorities in declaration order; the integers are only carried along.
enum class TaskPriority { high = 3, normal = 2, low = 1 };

inline constexpr TaskPriority kTaskPriorityOrder[] = {TaskPriority::high, TaskPriority::normal, TaskPriority::low};

// "TaskPriority.high" …
inline QString toString(TaskPriority priority) {
    switch (priority) {
    case TaskPriority::high:
        return QStringLiteral("TaskPriority.high");
    case TaskPriority::normal:
        return QStringLiteral("TaskPriority.normal");
    case TaskPriority::low:
        return QStringLiteral("TaskPriority.low");
    }
    return {};
}

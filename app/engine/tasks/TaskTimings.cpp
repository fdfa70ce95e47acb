#include "engine/tasks/TaskTimings.h"

namespace {
TaskTimings g_timings;
}

TaskTimings &TaskTimings::current() {
    return g_timings;
}

void TaskTimings::resetForTests() {
    g_timings = TaskTimings{};
}

#pragma once

#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"

// Waits of the core service and the process manager cut to what the stand-in core needs, so a
// start or a stop that goes wrong ends in well under a second; initClashMs and startupMs bound
// the two steps that wait for the core itself.
inline void useShortCoreTimings(qint64 initClashMs, qint64 startupMs) {
    ClashService::Timings timings;
    timings.afterStart = 50;
    timings.connectionWait = 500;
    timings.startProbe = 1000;
    timings.initClash = initClashMs;
    timings.startup = startupMs;
    timings.shutdownAction = 1000;
    timings.afterDisconnect = 50;
    ClashService::getInstance().setTimingsForTests(timings);
    ProcessManager::Timings processTimings;
    processTimings.stop = 800;
    ProcessManager::getInstance().setTimingsForTests(processTimings);
}

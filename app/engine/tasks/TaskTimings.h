#pragma once

#include <QtGlobal>

// Every pause the service tasks make, in milliseconds. Tests against a real core shrink them.
struct TaskTimings {
    // Start: after failed configuration attempt n wait n units; after re-initialising the core.
    qint64 startRetryUnit = 2000;
    qint64 startReinitPause = 2000;
    // Start: before the first readiness poll, and between polls.
    qint64 startSettle = 3000;
    qint64 startPollInterval = 1000;
    // Stop: lets the core release its ports before the stop is reported.
    qint64 stopSettle = 2000;
    // Restart: before attempt n (n > 1) wait n units; after failed attempt n wait n units.
    qint64 restartBeforeUnit = 2000;
    qint64 restartAfterUnit = 3000;
    // Restart, third attempt: after shutting the core service down, after initialising it.
    qint64 restartShutdownPause = 3000;
    qint64 restartInitPause = 2000;
    // Restart: before the first readiness poll, between polls, after restoring the mode.
    qint64 restartSettle = 5000;
    qint64 restartPollInterval = 2000;
    qint64 restartModePause = 1000;

    static TaskTimings &current();
    static void resetForTests();
};

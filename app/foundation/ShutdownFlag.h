#pragma once

// Set once the client has begun to quit. From then on nothing starts new work on its own:
// process-exit callbacks, polls and queues look at it before they act, so the core's exit
// during the quit is not taken for a crash and restarted.
class ShutdownFlag {
public:
    static bool isSet();
    static void set();
    static void resetForTests();
};

#pragma once

#include "embedding/BinaryMessenger.h"

// The App's side of the messenger that the host handed to the entry point. Until one is
// attached (and in tests that need no host) every message is answered "not implemented" on the
// next loop turn, so callers see a missing plug-in instead of a hang.
class HostConnection {
public:
    static embed::BinaryMessenger &messenger();
    // nullptr detaches. Front-ends that already hold a channel keep the messenger they had:
    // attach before creating them (the entry point does so first thing).
    static void attach(embed::BinaryMessenger *messenger);
};

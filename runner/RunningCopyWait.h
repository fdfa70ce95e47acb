#pragma once

#include "app/foundation/QuitBounds.h"

#include <QtGlobal>

#include <functional>

class InstanceLock;
class InstanceSignals;
class SignalPipe;

// A second copy never loads the App while another runs: it asks the running copy to come to the
// front and leaves on its answer, touching none of that copy's core, files or system proxy. A
// copy that is quitting does not answer; once it has ended its lock is free, and this copy takes
// it and starts.
class RunningCopyWait {
public:
    struct Timings {
        // A running copy answers at once. One that quits ends within the App's longest quit, which
        // frees the lock; the margin is for the end of its process on a busy machine.
        qint64 boundMs = QuitBounds::kLongestQuitMs + 10000;
        // How often the lock is tried again.
        int retryMs = 100;
        // Milliseconds since a fixed point, never going back; a steady clock unless a test
        // counts the time itself.
        std::function<qint64()> elapsedMs;
    };

    enum class Outcome {
        locked,    // the other copy has ended: this one takes over
        answered,  // the running copy came to the front
        signalled, // this copy was asked to end while it waited
        gaveUp,    // no answer and the lock still held after the bound
    };

    RunningCopyWait(InstanceSignals &instanceSignals, SignalPipe &termination, InstanceLock &lock);

    void setTimings(const Timings &timings) { _timings = timings; }

    // Announces this copy and runs the loop until one of the outcomes.
    Outcome run();

private:
    InstanceSignals &_signals;
    SignalPipe &_termination;
    InstanceLock &_lock;
    Timings _timings;
};

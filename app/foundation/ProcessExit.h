#pragma once

#include <functional>

// Ends the process with an exit code. The client ends itself only after its shutdown routine
// has run; the log writes every line through, so nothing waits to be flushed. Tests install a
// handler that records the request instead.
class ProcessExit {
public:
    using Handler = std::function<void(int code)>;

    [[noreturn]] static void exitNow(int code);
    // Calls the installed handler (tests) or ends the process.
    static void exit(int code);
    // nullptr restores ending the process.
    static void setHandler(Handler handler);
};

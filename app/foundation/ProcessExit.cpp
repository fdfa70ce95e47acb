#include "foundation/ProcessExit.h"

#include <cstdio>
#include <cstdlib>

namespace {
ProcessExit::Handler &handler() {
    static ProcessExit::Handler installed;
    return installed;
}
} // namespace

void ProcessExit::exitNow(int code) {
    // No static destructors: coroutines and child-process watchers may still be alive, and
    // tearing them down under their feet could turn a clean quit into a crash.
    std::fflush(nullptr);
    std::_Exit(code);
}

void ProcessExit::exit(int code) {
    if (handler()) {
        handler()(code);
        return;
    }
    exitNow(code);
}

void ProcessExit::setHandler(Handler h) {
    handler() = std::move(h);
}

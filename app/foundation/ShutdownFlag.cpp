#include "foundation/ShutdownFlag.h"

namespace {
bool g_shuttingDown = false;
}

bool ShutdownFlag::isSet() {
    return g_shuttingDown;
}

void ShutdownFlag::set() {
    g_shuttingDown = true;
}

void ShutdownFlag::resetForTests() {
    g_shuttingDown = false;
}

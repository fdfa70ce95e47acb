#include "support/FakeHost.h"

#include "support/VirtualClock.h"

#include "desktop/plugins/HostConnection.h"
#include "desktop/plugins/TrayManager.h"
#include "desktop/plugins/WindowExtManager.h"
#include "desktop/plugins/WindowManager.h"

namespace {
void resetFrontEnds() {
    TrayManager::resetForTests();
    WindowManager::resetForTests();
    WindowExtManager::resetForTests();
}
} // namespace

FakeHost::FakeHost() : ChannelPeer(Side::host) {
    HostConnection::attach(&link().appSide());
    resetFrontEnds();
}

FakeHost::~FakeHost() {
    // Answers already sent are still on their way to the App: let them arrive, so no call of the
    // App is left waiting (and its coroutine suspended) when the host goes.
    VirtualClock::drainEvents();
    HostConnection::attach(nullptr);
    resetFrontEnds();
}

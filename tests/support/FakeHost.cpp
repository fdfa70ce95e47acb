#include "support/FakeHost.h"

#include "plugins/HostConnection.h"
#include "plugins/TrayManager.h"
#include "plugins/WindowManager.h"
#include "window_ext/WindowExtManager.h"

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
    HostConnection::attach(nullptr);
    resetFrontEnds();
}

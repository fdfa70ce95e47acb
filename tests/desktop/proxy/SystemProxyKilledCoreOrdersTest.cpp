// Orders where the client is killed and its core lives on, still serving the mixed port the
// services point at, as a real kill leaves it; and where the TUN switch restarts the core between
// the other steps. The next start ends that core before its restore.

#include "support/ProxyOrderFixture.h"

#include <gtest/gtest.h>

namespace {

using Kind = ProxyOrderEvent::Kind;

} // namespace

class SystemProxyKilledCoreOrdersTest : public ProxyOrderFixture {
protected:
    static const std::vector<FoundOrder> kOrders;
};

const std::vector<ProxyOrderFixture::FoundOrder> SystemProxyKilledCoreOrdersTest::kOrders{
    {"killed before the stop's first run, the core still listening; the next start",
     {{Kind::start, 0, 0, 0, false}, {Kind::killLeavingCore, 0, 0, 1, false}, {Kind::stop, 0, 0, 0, false}}},
    {"TUN switched on while running, then the system proxy off, TUN off, a kill leaving the core at the quit",
     {{Kind::start, 0, 0, 0, false},
      {Kind::tunSwitch, 0, 0, 0, true},
      {Kind::switchOff, 0, 0, 0, false},
      {Kind::switchOn, 0, 0, 0, false},
      {Kind::tunSwitch, 0, 0, 0, false},
      {Kind::killLeavingCore, 0, 0, 3, true},
      {Kind::quit, 0, 0, 0, false}}},
};

TEST_F(SystemProxyKilledCoreOrdersTest, TheNextStartEndsTheKilledRunsCoreAndGivesBack) {
    expectOrdersHold(kOrders);
}

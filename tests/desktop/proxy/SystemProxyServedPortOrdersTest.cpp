// Orders where another program of the user's serves the client's mixed port when a clear comes:
// what points there may be that program's, so the clear leaves the service as it is and keeps
// its entry; once the program has ended, a later clear gives the user's settings back.

#include "support/ProxyOrderFixture.h"

#include <gtest/gtest.h>

namespace {

using Kind = ProxyOrderEvent::Kind;

} // namespace

class SystemProxyServedPortOrdersTest : public ProxyOrderFixture {
protected:
    static const std::vector<FoundOrder> kOrders;
};

const std::vector<ProxyOrderFixture::FoundOrder> SystemProxyServedPortOrdersTest::kOrders{
    {"killed with its core; another program listens on the mixed port at the next start, then ends",
     {{Kind::start, 0, 0, 0, false},
      {Kind::killAtRun, 0, 0, 1, false},
      {Kind::stop, 0, 0, 0, false},
      {Kind::otherProgramListens, 0, 0, 0, true},
      {Kind::startUp, 0, 0, 0, false},
      {Kind::otherProgramListens, 0, 0, 0, false}}},
};

TEST_F(SystemProxyServedPortOrdersTest, AServedPortKeepsItsServicesEntriesUntilItIsFree) {
    expectOrdersHold(kOrders);
}

// Orders where the next start could not give back all that a killed run left: the quit of that
// run still owes the rest, though this run never set the system proxy itself.

#include "support/ProxyOrderFixture.h"

#include <gtest/gtest.h>

namespace {

using Kind = ProxyOrderEvent::Kind;

} // namespace

class SystemProxyUnfinishedRestoreOrdersTest : public ProxyOrderFixture {
protected:
    static const std::vector<FoundOrder> kOrders;
};

const std::vector<ProxyOrderFixture::FoundOrder> SystemProxyUnfinishedRestoreOrdersTest::kOrders{
    {"killed before the stop's first run; the next start cannot write Wi-Fi; the quit can",
     {{Kind::start, 0, 0, 0, false},
      {Kind::killAtRun, 0, 0, 1, false},
      {Kind::stop, 0, 0, 0, false},
      {Kind::serviceFails, 0, 0, 0, false},
      {Kind::startUp, 0, 0, 0, false},
      {Kind::quit, 0, 0, 0, false}}},
};

TEST_F(SystemProxyUnfinishedRestoreOrdersTest, TheQuitGivesBackWhatTheStartsRestoreCouldNot) {
    expectOrdersHold(kOrders);
}

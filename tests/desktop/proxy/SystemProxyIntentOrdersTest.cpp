// Orders of the system-proxy property test in which the client took a proxy at the user's own
// server for a give-back of its own, kept as they were found and shrunk: a proxy switched off by
// hand came back on after a kill or a refusal half-way through its give-back, and a proxy the user
// switched on at exactly the server the record held for it was switched off.

#include "support/ProxyOrderFixture.h"

#include <gtest/gtest.h>

namespace {

using Kind = ProxyOrderEvent::Kind;
using FoundOrder = ProxyOrderFixture::FoundOrder;

} // namespace

class SystemProxyIntentOrdersTest : public ProxyOrderFixture {
protected:
    static const std::vector<FoundOrder> kOrders;
};

const std::vector<ProxyOrderFixture::FoundOrder> SystemProxyIntentOrdersTest::kOrders{
    {"seed 1391: the user switches Wi-Fi's web proxy off; the quit is killed between its server run and its "
     "switch-off",
     {{Kind::start, 5, 0, 12, true}, {Kind::userSwitchesProxy, 0, 0, 26, false}, {Kind::killAtRun, 4, 2, 9, false}}},
    {"seed 1414: the same with the secure-web proxy, killed one run later",
     {{Kind::start, 5, 0, 6, true}, {Kind::userSwitchesProxy, 0, 1, 61, false}, {Kind::killAtRun, 2, 2, 10, false}}},
    {"seed 3083: the user switches Ethernet's web proxy on at its recorded server while the client runs",
     {{Kind::start, 2, 0, 50, true}, {Kind::userSetsProxy, 1, 0, 13, true}}},
    {"seed 1037: a kill during the start's set, then the user switches Ethernet's web proxy on",
     {{Kind::userSetsActive, 0, 2, 63, false},
      {Kind::killAtRun, 1, 2, 8, false},
      {Kind::start, 5, 2, 10, false},
      {Kind::userSwitchesProxy, 1, 0, 51, true}}},
    {"seed 5013: the user switches Ethernet's web proxy on at its recorded server; an automatic restart sets again",
     {{Kind::start, 0, 1, 24, true},
      {Kind::userSetsProxy, 1, 0, 13, true},
      {Kind::restart, 0, 1, 61, true},
      {Kind::stop, 3, 1, 46, false}}},
    {"seed 1277: a stop cannot write Wi-Fi; the user switches its secure-web proxy off; the next set turned it on",
     {{Kind::start, 0, 2, 37, false},
      {Kind::serviceFails, 3, 0, 55, false},
      {Kind::serviceFails, 2, 1, 52, true},
      {Kind::stop, 2, 2, 59, false},
      {Kind::userSetsProxy, 2, 2, 47, false},
      {Kind::userSwitchesProxy, 0, 1, 59, false},
      {Kind::start, 5, 2, 60, false},
      {Kind::userRemovesService, 2, 2, 57, false}}},
};

TEST_F(SystemProxyIntentOrdersTest, TheOrdersThatTookTheUsersProxyForAGiveBackKeepTheUsersChoice) {
    expectOrdersHold(kOrders);
}

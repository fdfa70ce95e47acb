// Orders of the system-proxy property test that once lost the user's settings, kept as they were
// found and shrunk. Orders found later go into files of their own beside this one.

#include "support/ProxyOrderFixture.h"

#include <gtest/gtest.h>

namespace {

using Kind = ProxyOrderEvent::Kind;
using FoundOrder = ProxyOrderFixture::FoundOrder;

} // namespace

class SystemProxyFoundOrdersTest : public ProxyOrderFixture {
protected:
    static const std::vector<FoundOrder> kOrders;
};

const std::vector<ProxyOrderFixture::FoundOrder> SystemProxyFoundOrdersTest::kOrders{
    {"a proxy set up but switched off, given back by its server run; the switch-off after it prints \"** Error\"",
     {{Kind::start, 5, 2, 55, true}, {Kind::errorAtStatusZero, 1, 2, 40, false}}},
    {"the user switches the client's web proxy off by hand before the quit",
     {{Kind::start, 4, 0, 51, false}, {Kind::userSwitchesProxy, 4, 0, 25, false}}},
    {"the user types a bypass list while the client runs",
     {{Kind::start, 4, 1, 58, false}, {Kind::userTypesBypass, 4, 0, 4, false}}},
    {"the client is killed at its stop; the user types a bypass list before the next start",
     {{Kind::start, 0, 0, 0, false},
      {Kind::killAtRun, 0, 0, 1, false},
      {Kind::stop, 0, 0, 0, false},
      {Kind::userTypesBypass, 0, 0, 0, false}}},
    {"a service made inactive while the client runs", {{Kind::start, 5, 1, 11, false}, {Kind::userSetsActive, 3, 1, 42, false}}},
    {"the quit and then the next start's restore cannot write Wi-Fi",
     {{Kind::start, 3, 1, 14, true},
      {Kind::errorAtStatusZero, 0, 0, 49, false},
      {Kind::quit, 0, 0, 54, true},
      {Kind::errorAtStatusZero, 3, 0, 16, false}}},
};

TEST_F(SystemProxyFoundOrdersTest, TheOrdersThatLostTheUsersSettingsGiveThemBack) {
    expectOrdersHold(kOrders);
}

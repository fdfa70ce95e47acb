// Orders where the user renames a network service while it holds the client's settings: it gets
// its own servers and bypass list back under its new name, found by its device.

#include "support/ProxyOrderFixture.h"

#include <gtest/gtest.h>

namespace {

using Kind = ProxyOrderEvent::Kind;

} // namespace

class SystemProxyRenamedServiceOrdersTest : public ProxyOrderFixture {
protected:
    static const std::vector<FoundOrder> kOrders;
};

const std::vector<ProxyOrderFixture::FoundOrder> SystemProxyRenamedServiceOrdersTest::kOrders{
    {"Wi-Fi renamed while the client runs; the quit",
     {{Kind::start, 0, 0, 0, false}, {Kind::userRenamesService, 0, 0, 0, false}}},
    {"killed before the stop's first run; Wi-Fi renamed; the next start",
     {{Kind::start, 0, 0, 0, false},
      {Kind::killAtRun, 0, 0, 1, false},
      {Kind::stop, 0, 0, 0, false},
      {Kind::userRenamesService, 0, 0, 0, false},
      {Kind::startUp, 0, 0, 0, false}}},
    {"Ethernet renamed \"Wi-Fi (Home)\" before the start; while the client runs it becomes \"Wireless\" and Wi-Fi takes "
     "\"Wi-Fi (Home)\"; the quit",
     {{Kind::userRenamesService, 1, 1, 60, true},
      {Kind::start, 4, 1, 2, false},
      {Kind::userRenamesService, 4, 0, 35, true},
      {Kind::userRenamesService, 0, 0, 8, false}}},
};

TEST_F(SystemProxyRenamedServiceOrdersTest, ARenamedServiceGetsItsOwnSettingsBack) {
    expectOrdersHold(kOrders);
}

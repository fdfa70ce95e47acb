#include "desktop/proxy/ProxyManager.h"
#include "support/EventWait.h"

#include "support/NetworksetupMachine.h"
#include "support/ProxyManagerFixture.h"

#include <QFile>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

namespace {

const QString kHome = QStringLiteral("Home");

} // namespace

// The user renames two services so that one bears the name the other had, while the client's
// settings are on both: each is still the service on its device, and gets back what was recorded
// for it, not what was recorded under the name it bears now.
class SwappedServiceNamesTest : public ProxyManagerFixture {
protected:
    void SetUp() override {
        ProxyManagerFixture::SetUp();
        // The stand-in's own services: Wi-Fi on en0, the LAN on en7.
        tool({QStringLiteral("-listnetworkserviceorder")});
        tool({QStringLiteral("-setwebproxy"), kWifi, QStringLiteral("10.0.0.1"), QStringLiteral("3128")});
        tool({QStringLiteral("-setproxybypassdomains"), kWifi, QStringLiteral("intranet.example")});
        tool({QStringLiteral("-setwebproxy"), kLan, QStringLiteral("10.0.0.2"), QStringLiteral("8080")});
        tool({QStringLiteral("-setwebproxystate"), kLan, QStringLiteral("off")});
        tool({QStringLiteral("-setproxybypassdomains"), kLan, QStringLiteral("lan.example")});
        _port = deadPort();
    }

    NetworksetupMachine machine() const { return NetworksetupMachine(_state); }

    int _port = 0;
};

namespace {

struct SwapRow {
    const char *name;
    // The renames, in order; en0 ends under wifiNow, en7 under lanNow.
    std::vector<std::pair<QString, QString>> renames;
    QString wifiNow, lanNow;
    bool nextStart;
};

void PrintTo(const SwapRow &row, std::ostream *os) { *os << row.name; }

} // namespace

class SwappedServiceNamesRows : public SwappedServiceNamesTest, public ::testing::WithParamInterface<SwapRow> {};

TEST_P(SwappedServiceNamesRows, EachServiceGetsBackWhatWasRecordedOnItsDevice) {
    const SwapRow &row = GetParam();
    ASSERT_TRUE(waitForTask(ProxyManager::getInstance().setSystemProxy(_port, _port))) << errors().toStdString();
    for (const auto &[from, to] : row.renames)
        machine().rename(from, to);
    if (row.nextStart) {
        ProxyManager::resetForTests();
        ASSERT_TRUE(waitForTask(ProxyManager::getInstance().restoreLeftBehind())) << errors().toStdString();
    } else {
        ASSERT_TRUE(waitForTask(ProxyManager::getInstance().clearSystemProxy())) << errors().toStdString();
    }

    EXPECT_EQ(brief(stateOf(row.wifiNow).web), QStringLiteral("on 10.0.0.1:3128"));
    EXPECT_EQ(stateOf(row.wifiNow).bypass, QStringLiteral("intranet.example"));
    EXPECT_EQ(brief(stateOf(row.lanNow).web), QStringLiteral("off 10.0.0.2:8080"));
    EXPECT_EQ(stateOf(row.lanNow).bypass, QStringLiteral("lan.example"));
    EXPECT_FALSE(QFile::exists(ProxyManager::recordPath())) << "everything was given back";
    EXPECT_FALSE(warnings().contains(QStringLiteral("网络服务已不在列表中"))) << warnings().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Renames, SwappedServiceNamesRows,
    ::testing::Values(
        SwapRow{"NamesSwappedThenStop", {{kWifi, kHome}, {kLan, kWifi}, {kHome, kLan}},
                kLan, kWifi, false},
        SwapRow{"NamesSwappedThenNextStart", {{kWifi, kHome}, {kLan, kWifi}, {kHome, kLan}},
                kLan, kWifi, true},
        SwapRow{"NameGivenOnThenStop", {{kWifi, kHome}, {kLan, kWifi}}, kHome, kWifi, false},
        SwapRow{"NameGivenOnThenNextStart", {{kWifi, kHome}, {kLan, kWifi}}, kHome, kWifi, true}),
    [](const auto &info) { return std::string(info.param.name); });

#include "desktop/proxy/ProxyManager.h"
#include "support/EventWait.h"

#include "foundation/PathManager.h"
#include "support/NetworksetupMachine.h"
#include "support/ProxyManagerFixture.h"
#include "support/RecordingCommandRunner.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

// A service the user renames while the client's settings are on it is the same service: it is
// found again by its device, and gets back what the record holds for it under its old name.
class RenamedServiceTest : public ProxyManagerFixture {
protected:
    void SetUp() override {
        ProxyManagerFixture::SetUp();
        // The stand-in's own services, Wi-Fi on en0, created by its first run.
        tool({QStringLiteral("-listnetworkserviceorder")});
        tool({QStringLiteral("-setwebproxy"), kWifi, QStringLiteral("10.0.0.1"), QStringLiteral("3128")});
        tool({QStringLiteral("-setsecurewebproxy"), kWifi, QStringLiteral("10.0.0.2"), QStringLiteral("8080")});
        tool({QStringLiteral("-setsecurewebproxystate"), kWifi, QStringLiteral("off")});
        tool({QStringLiteral("-setproxybypassdomains"), kWifi, QStringLiteral("intranet.example"), QStringLiteral("*.corp")});
        _port = deadPort();
    }

    NetworksetupMachine machine() const { return NetworksetupMachine(_state); }
    bool set() { return waitForTask(ProxyManager::getInstance().setSystemProxy(_port, _port)); }
    bool clear() { return waitForTask(ProxyManager::getInstance().clearSystemProxy()); }
    // The next start after a run that was killed.
    bool nextStart() {
        ProxyManager::resetForTests();
        return waitForTask(ProxyManager::getInstance().restoreLeftBehind());
    }

    int _port = 0;
};

namespace {

const QString kHome = QStringLiteral("Home");

enum class Ending { Stop, NextStart, SetAgainThenStop };

struct RenameRow {
    const char *name;
    Ending ending;
};

void PrintTo(const RenameRow &row, std::ostream *os) { *os << row.name; }

} // namespace

class RenameEndingTest : public RenamedServiceTest, public ::testing::WithParamInterface<RenameRow> {};

TEST_P(RenameEndingTest, TheRenamedServiceGetsBackItsServersAndBypassList) {
    ASSERT_TRUE(set()) << errors().toStdString();
    machine().rename(kWifi, kHome);
    switch (GetParam().ending) {
    case Ending::Stop:
        ASSERT_TRUE(clear()) << errors().toStdString();
        break;
    case Ending::NextStart:
        ASSERT_TRUE(nextStart()) << errors().toStdString();
        break;
    case Ending::SetAgainThenStop:
        ASSERT_TRUE(set()) << errors().toStdString();
        EXPECT_EQ(brief(stateOf(kHome).web), QStringLiteral("on 127.0.0.1:") + QString::number(_port));
        ASSERT_TRUE(clear()) << errors().toStdString();
        break;
    }

    const ServiceState home = stateOf(kHome);
    EXPECT_EQ(brief(home.web), QStringLiteral("on 10.0.0.1:3128"));
    EXPECT_EQ(brief(home.secureWeb), QStringLiteral("off 10.0.0.2:8080"));
    EXPECT_EQ(firstLine(home.socks), QStringLiteral("Enabled: No"));
    EXPECT_EQ(home.bypass, QStringLiteral("intranet.example\n*.corp"));
    EXPECT_FALSE(QFile::exists(ProxyManager::recordPath())) << "everything was given back";
    EXPECT_FALSE(warnings().contains(QStringLiteral("网络服务已不在列表中"))) << warnings().toStdString();
    bool named = false;
    for (const LogEntry &entry : AppLogger::getInstance().memoryLogs(LogType::app))
        named = named || entry.message == QStringLiteral("网络服务 Wi-Fi 已改名为 Home（设备 en0），按新名称还原");
    EXPECT_TRUE(named);
}

INSTANTIATE_TEST_SUITE_P(Endings, RenameEndingTest,
                         ::testing::Values(RenameRow{"Stop", Ending::Stop}, RenameRow{"NextStart", Ending::NextStart},
                                           RenameRow{"SetAgainThenStop", Ending::SetAgainThenStop}),
                         [](const auto &info) { return std::string(info.param.name); });

// Only a service on the entry's device takes its entry: with neither the name nor the device
// listed any more, the entry goes, and a service on another device keeps what it holds.
TEST_F(RenamedServiceTest, AnEntryWhoseNameAndDeviceAreBothGoneIsDropped) {
    ASSERT_TRUE(set()) << errors().toStdString();
    NetworksetupMachine::Service wifi;
    for (const NetworksetupMachine::Service &service : machine().read())
        if (service.name == kWifi)
            wifi = service;
    machine().remove(kWifi);
    wifi.name = kHome;
    wifi.device = QStringLiteral("en9");
    machine().add(wifi);

    ASSERT_TRUE(clear()) << errors().toStdString();
    EXPECT_TRUE(warnings().contains(QStringLiteral("网络服务已不在列表中，放弃还原: Wi-Fi"))) << warnings().toStdString();
    // Without an entry of its own, what points at the client goes off; nothing of the entry it gets.
    EXPECT_EQ(brief(stateOf(kHome).web), QStringLiteral("off 127.0.0.1:") + QString::number(_port));
    EXPECT_EQ(stateOf(kHome).bypass, QStringLiteral("There aren't any bypass domains set on Home."));
    EXPECT_FALSE(QFile::exists(ProxyManager::recordPath()));
}

// A record written before devices were kept is read as before: by name, and an entry whose name
// is gone cannot be followed.
TEST_F(RenamedServiceTest, ARecordWithoutDevicesIsReadByName) {
    ASSERT_TRUE(set()) << errors().toStdString();
    const QString path = ProxyManager::recordPath();
    QString text = readText(path);
    ASSERT_TRUE(text.contains(QStringLiteral(R"("device":"en0",)")));
    text.remove(QRegularExpression(QStringLiteral(R"("device":"[^"]*",)")));
    QFile record(path);
    ASSERT_TRUE(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
    record.write(text.toUtf8());
    record.close();
    machine().rename(QStringLiteral("USB 10/100/1000 LAN"), kHome);

    ASSERT_TRUE(nextStart()) << errors().toStdString();
    EXPECT_EQ(brief(stateOf(kWifi).web), QStringLiteral("on 10.0.0.1:3128"));
    EXPECT_EQ(stateOf(kWifi).bypass, QStringLiteral("intranet.example\n*.corp"));
    EXPECT_TRUE(warnings().contains(QStringLiteral("网络服务已不在列表中，放弃还原: USB 10/100/1000 LAN")))
        << warnings().toStdString();
    EXPECT_EQ(firstLine(stateOf(kHome).web), QStringLiteral("Enabled: No"));
}

// The listing as a Mac prints it (public captures of networksetup -listnetworkserviceorder): a
// numbered service, a disabled one marked "(*)", a renamed one whose hardware port keeps the old
// name, a VPN without a device, names with parentheses and spaces.
TEST_F(RenamedServiceTest, TheServiceOrderListingGivesEachServiceWithItsDevice) {
    const QByteArray listing = "An asterisk (*) denotes that a network service is disabled.\n"
                               "(1) USB 10/100/1000 LAN 2\n"
                               "(Hardware Port: USB 10/100/1000 LAN, Device: en11)\n"
                               "\n"
                               "(*) Bluetooth PAN\n"
                               "(Hardware Port: Bluetooth PAN, Device: en6)\n"
                               "\n"
                               "(3) VPN (Work)\n"
                               "(Hardware Port: L2TP, Device: )\n"
                               "\n"
                               "(4) Wi-Fi\n"
                               "(Hardware Port: Wi-Fi, Device: en0)\n";
    RecordingCommandRunner runner([&listing](const CommandSpec &spec) {
        if (spec.arguments.first() == QStringLiteral("-listnetworkserviceorder"))
            return RecordingCommandRunner::exited(0, listing);
        if (spec.arguments.first().startsWith(QStringLiteral("-get")))
            return RecordingCommandRunner::exited(0, "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n");
        return RecordingCommandRunner::exited(0);
    });
    ASSERT_TRUE(set()) << errors().toStdString();
    QStringList pointed;
    for (const CommandSpec &call : runner.calls())
        if (call.arguments.first() == QStringLiteral("-setwebproxy"))
            pointed << call.arguments.at(1);
    EXPECT_EQ(pointed, (QStringList{QStringLiteral("USB 10/100/1000 LAN 2"), QStringLiteral("VPN (Work)"), kWifi}));
    QString error, distrusted;
    const std::optional<ProxyRecord> record = ProxyRecord::load(ProxyManager::recordPath(), &error, &distrusted);
    ASSERT_TRUE(record) << error.toStdString();
    QStringList devices;
    for (const ProxyRecord::Service &service : record->services)
        devices << service.name + QLatin1Char('=') + service.device;
    EXPECT_EQ(devices, (QStringList{QStringLiteral("USB 10/100/1000 LAN 2=en11"), QStringLiteral("VPN (Work)="),
                                    QStringLiteral("Wi-Fi=en0")}));
}

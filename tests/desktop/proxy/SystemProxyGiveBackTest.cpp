#include "desktop/proxy/ProxyManager.h"
#include "support/EventWait.h"

#include "settings/AppConfigManager.h"
#include "support/ProxyManagerFixture.h"

#include <QFile>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

using ProxyManagerTest = ProxyManagerFixture;

// The user's own proxy, bypass list and automatic proxy are theirs: before its first change the
// client records what the services hold, and a clear puts exactly that back.
TEST_F(ProxyManagerTest, AClearGivesBackTheUsersOwnProxyBypassListAndAutomaticProxy) {
    tool({QStringLiteral("-setwebproxy"), kWifi, QStringLiteral("10.0.0.1"), QStringLiteral("3128")});
    tool({QStringLiteral("-setsecurewebproxy"), kWifi, QStringLiteral("10.0.0.2"), QStringLiteral("3129")});
    tool({QStringLiteral("-setsecurewebproxystate"), kWifi, QStringLiteral("off")});
    tool({QStringLiteral("-setproxybypassdomains"), kWifi, QStringLiteral("intranet.example"), QStringLiteral("*.corp")});
    tool({QStringLiteral("-setautoproxystate"), kLan, QStringLiteral("on")});
    const ServiceState wifi = stateOf(kWifi);
    const ServiceState lan = stateOf(kLan);
    ASSERT_EQ(lan.bypass, QStringLiteral("*.local\n169.254/16")) << "a Mac's own default list";

    ProxyManager &manager = ProxyManager::getInstance();
    ASSERT_TRUE(waitForTask(manager.setSystemProxy(7890, 7891))) << errors().toStdString();
    EXPECT_EQ(firstLine(stateOf(kWifi).web), QStringLiteral("Enabled: Yes"));
    EXPECT_EQ(unixMode(ProxyManager::recordPath()), 0600);
    EXPECT_EQ(readText(ProxyManager::recordPath()).toStdString(),
              R"({"ports":[7890],"services":[)"
              R"({"name":"Wi-Fi","device":"en0","web":{"enabled":true,"server":"10.0.0.1","port":3128,"authenticated":false},)"
              R"("secure-web":{"enabled":false,"server":"10.0.0.2","port":3129,"authenticated":false},)"
              R"("socks":{"enabled":false,"server":"","port":0,"authenticated":false},)"
              R"("bypass":["intranet.example","*.corp"]},)"
              R"({"name":"USB 10/100/1000 LAN","device":"en7","web":{"enabled":false,"server":"","port":0,"authenticated":false},)"
              R"("secure-web":{"enabled":false,"server":"","port":0,"authenticated":false},)"
              R"("socks":{"enabled":false,"server":"","port":0,"authenticated":false},)"
              R"("bypass":["*.local","169.254/16"]}]})");

    ASSERT_TRUE(waitForTask(manager.clearSystemProxy())) << errors().toStdString();
    const ServiceState wifiAfter = stateOf(kWifi);
    EXPECT_EQ(wifiAfter.web, wifi.web);
    EXPECT_EQ(wifiAfter.secureWeb, wifi.secureWeb);
    EXPECT_EQ(firstLine(wifiAfter.socks), firstLine(wifi.socks));
    EXPECT_EQ(wifiAfter.bypass, wifi.bypass);
    const ServiceState lanAfter = stateOf(kLan);
    EXPECT_EQ(lanAfter.auto_, lan.auto_);
    EXPECT_EQ(lanAfter.bypass, lan.bypass);
    for (const QString &proxy : {lanAfter.web, lanAfter.secureWeb, lanAfter.socks})
        EXPECT_EQ(firstLine(proxy), QStringLiteral("Enabled: No"));
    EXPECT_FALSE(QFile::exists(ProxyManager::recordPath()));
}

// A proxy the user points elsewhere while the client runs is theirs from then on; the clear
// gives back only what still points at the client, and the bypass list while it is the client's.
TEST_F(ProxyManagerTest, AProxyTheUserRepointedDuringTheRunIsLeftAlone) {
    ProxyManager &manager = ProxyManager::getInstance();
    const QString lanBypass = stateOf(kLan).bypass;
    ASSERT_TRUE(waitForTask(manager.setSystemProxy(7890, 7891)));
    tool({QStringLiteral("-setwebproxy"), kWifi, QStringLiteral("10.9.9.9"), QStringLiteral("8080")});
    point(kLan, QStringLiteral("10.0.0.1"), 3128);
    ServiceState lan = stateOf(kLan);
    const qsizetype before = journal().size();
    ASSERT_TRUE(waitForTask(manager.clearSystemProxy()));
    EXPECT_EQ(stateOf(kWifi).web, QStringLiteral("Enabled: Yes\nServer: 10.9.9.9\nPort: 8080\nAuthenticated Proxy Enabled: 0"));
    EXPECT_EQ(firstLine(stateOf(kWifi).secureWeb), QStringLiteral("Enabled: No"));
    lan.bypass = lanBypass;
    EXPECT_EQ(stateOf(kLan), lan);
    for (const QStringList &call : journal().mid(before))
        EXPECT_TRUE(!call.contains(kLan) || call.first().startsWith(QStringLiteral("-get")) ||
                    call.first() == QStringLiteral("-setproxybypassdomains"))
            << "the clear wrote to a proxy that no longer points at the client: " << call.join(' ').toStdString();
}

// Without a record (a machine left so by a client that kept none) a clear switches off what
// points at 127.0.0.1 on the client's port, and nothing that points anywhere else.
TEST_F(ProxyManagerTest, WithoutARecordOnlyWhatPointsAtTheClientsPortGoesOff) {
    // The port of the settings is the client's.
    const int port = static_cast<int>(AppConfigManager::getInstance().config().mixedPort.value_or(0));
    ASSERT_GT(port, 0);
    point(kWifi, QStringLiteral("127.0.0.1"), port);
    tool(QStringList{QStringLiteral("-setproxybypassdomains"), kWifi} + ProxyManager::getInstance().bypass);
    point(kLan, QStringLiteral("10.0.0.1"), port);
    const ServiceState lan = stateOf(kLan);
    ASSERT_TRUE(waitForTask(ProxyManager::getInstance().clearSystemProxy()));
    const ServiceState wifi = stateOf(kWifi);
    for (const QString &proxy : {wifi.web, wifi.secureWeb, wifi.socks})
        EXPECT_EQ(firstLine(proxy), QStringLiteral("Enabled: No"));
    EXPECT_TRUE(wifi.bypass.startsWith(QStringLiteral("There aren't any bypass domains"))) << wifi.bypass.toStdString();
    EXPECT_EQ(stateOf(kLan), lan);
}

// What a clear gives back after the user, a refused run or a kill came between: each proxy and the
// bypass list end as the user's latest choice, and the record goes once everything is back.
namespace {

enum class Ending { Stop, NextStart, SetAgainThenStop };

struct GiveBackRow {
    const char *name;
    // Runs of networksetup ("option<TAB>service") that print "** Error" with status 0 during a
    // first clear after the set; that clear fails and keeps the record.
    QStringList refusedInAFirstClear;
    // Runs made by hand next, by the user.
    QList<QStringList> byHand;
    Ending ending;
    // Each proxy as "on|off server:port"; the bypass list one entry per line.
    QString web, secureWeb, socks, bypass;
    // Wi-Fi made inactive after the set (and the first clear), before the runs by hand.
    bool madeInactive = false;
};

const QString kUsersWeb = QStringLiteral("on 10.0.0.1:3128");
const QString kUsersSecureWeb = QStringLiteral("off 10.0.0.2:8080");
// No SOCKS proxy of the user's: the client's server stays behind it, switched off. The client's
// port is one nothing listens on, found as the test runs.
const QString kNoSocks = QStringLiteral("off 127.0.0.1:{client port}");
const QString kUsersBypass = QStringLiteral("intranet.example\n*.corp");

QStringList run(const char *option, const char *value = nullptr) {
    QStringList arguments{QString::fromLatin1(option), QStringLiteral("Wi-Fi")};
    if (value)
        arguments << QString::fromLatin1(value);
    return arguments;
}

const QList<QStringList> kSwitchedOffByHand{run("-setwebproxystate", "off"), run("-setsecurewebproxystate", "off"),
                                            run("-setsocksfirewallproxystate", "off")};
const QList<QStringList> kNewerBypass{run("-setproxybypassdomains", "newer.example")};

const GiveBackRow kGiveBackRows[] = {
    {"AsItWas", {}, {}, Ending::Stop, kUsersWeb, kUsersSecureWeb, kNoSocks, kUsersBypass},
    // A proxy the user had switched off comes back by its server run, which turns it on, then its
    // switch-off: until that has gone through, the record is kept and the next clear finishes it.
    {"StateOffRefusedThenStop", {QStringLiteral("-setsecurewebproxystate\tWi-Fi")}, {}, Ending::Stop, kUsersWeb,
     kUsersSecureWeb, kNoSocks, kUsersBypass},
    {"StateOffRefusedThenNextStart", {QStringLiteral("-setsecurewebproxystate\tWi-Fi")}, {}, Ending::NextStart,
     kUsersWeb, kUsersSecureWeb, kNoSocks, kUsersBypass},
    // Proxies switched off by hand while they pointed at the client get the user's servers back
    // and stay off.
    {"SwitchedOffByHandThenStop", {}, kSwitchedOffByHand, Ending::Stop, QStringLiteral("off 10.0.0.1:3128"),
     kUsersSecureWeb, kNoSocks, kUsersBypass},
    {"SwitchedOffByHandThenNextStart", {}, kSwitchedOffByHand, Ending::NextStart, QStringLiteral("off 10.0.0.1:3128"),
     kUsersSecureWeb, kNoSocks, kUsersBypass},
    // The bypass list comes back only while it is still the client's own.
    {"BypassTypedThenStop", {}, kNewerBypass, Ending::Stop, kUsersWeb, kUsersSecureWeb, kNoSocks,
     QStringLiteral("newer.example")},
    {"BypassTypedAfterAKillThenNextStart", {}, kNewerBypass, Ending::NextStart, kUsersWeb, kUsersSecureWeb, kNoSocks,
     QStringLiteral("newer.example")},
    {"BypassTypedWhileAGiveBackWasUnfinishedThenSetAgain", {QStringLiteral("-setsecurewebproxystate\tWi-Fi")},
     kNewerBypass, Ending::SetAgainThenStop, kUsersWeb, kUsersSecureWeb, kNoSocks, QStringLiteral("newer.example")},
    {"RepointedByHandBypassStillTheClients",
     {},
     {{QStringLiteral("-setwebproxy"), QStringLiteral("Wi-Fi"), QStringLiteral("10.9.9.9"), QStringLiteral("8080")},
      {QStringLiteral("-setsecurewebproxy"), QStringLiteral("Wi-Fi"), QStringLiteral("10.9.9.9"), QStringLiteral("8080")},
      {QStringLiteral("-setsocksfirewallproxy"), QStringLiteral("Wi-Fi"), QStringLiteral("10.9.9.9"),
       QStringLiteral("8080")}},
     Ending::Stop,
     QStringLiteral("on 10.9.9.9:8080"),
     QStringLiteral("on 10.9.9.9:8080"),
     QStringLiteral("on 10.9.9.9:8080"),
     kUsersBypass},
    // A service made inactive is still given back, by its name without the listing's asterisk.
    {"MadeInactiveThenStop", {}, {}, Ending::Stop, kUsersWeb, kUsersSecureWeb, kNoSocks, kUsersBypass, true},
    {"MadeInactiveThenNextStart", {}, {}, Ending::NextStart, kUsersWeb, kUsersSecureWeb, kNoSocks, kUsersBypass, true},
    {"StateOffRefusedThenMadeInactiveThenStop", {QStringLiteral("-setsecurewebproxystate\tWi-Fi")}, {}, Ending::Stop,
     kUsersWeb, kUsersSecureWeb, kNoSocks, kUsersBypass, true},
};

void PrintTo(const GiveBackRow &row, std::ostream *os) { *os << row.name; }

} // namespace

class GiveBackTest : public ProxyManagerTest, public ::testing::WithParamInterface<GiveBackRow> {};

TEST_P(GiveBackTest, EachSettingEndsAsTheUsersLatestChoice) {
    const GiveBackRow &row = GetParam();
    // The user's own Wi-Fi: a web proxy on, a secure-web proxy set up but switched off, no SOCKS
    // proxy, a bypass list of their own.
    tool({QStringLiteral("-setwebproxy"), kWifi, QStringLiteral("10.0.0.1"), QStringLiteral("3128")});
    tool({QStringLiteral("-setsecurewebproxy"), kWifi, QStringLiteral("10.0.0.2"), QStringLiteral("8080")});
    tool(run("-setsecurewebproxystate", "off"));
    tool({QStringLiteral("-setproxybypassdomains"), kWifi, QStringLiteral("intranet.example"), QStringLiteral("*.corp")});
    const int port = deadPort();
    ASSERT_TRUE(waitForTask(ProxyManager::getInstance().setSystemProxy(port, port))) << errors().toStdString();

    if (!row.refusedInAFirstClear.isEmpty()) {
        writeStateFile(QStringLiteral("error-status-0"), row.refusedInAFirstClear);
        EXPECT_FALSE(waitForTask(ProxyManager::getInstance().clearSystemProxy()));
        EXPECT_TRUE(QFile::exists(ProxyManager::recordPath())) << "what is not wholly back stays recorded";
        writeStateFile(QStringLiteral("error-status-0"), {});
    }
    if (row.madeInactive)
        writeStateFile(QStringLiteral("services"), {QStringLiteral("*Wi-Fi"), kLan, QStringLiteral("*") + kBluetooth});
    for (const QStringList &arguments : row.byHand)
        tool(arguments);
    switch (row.ending) {
    case Ending::Stop:
        ASSERT_TRUE(waitForTask(ProxyManager::getInstance().clearSystemProxy())) << errors().toStdString();
        break;
    case Ending::NextStart:
        ProxyManager::resetForTests();
        ASSERT_TRUE(waitForTask(ProxyManager::getInstance().restoreLeftBehind())) << errors().toStdString();
        break;
    case Ending::SetAgainThenStop:
        ASSERT_TRUE(waitForTask(ProxyManager::getInstance().setSystemProxy(port, port))) << errors().toStdString();
        ASSERT_TRUE(waitForTask(ProxyManager::getInstance().clearSystemProxy())) << errors().toStdString();
        break;
    }

    const ServiceState wifi = stateOf(kWifi);
    EXPECT_EQ(brief(wifi.web), row.web);
    EXPECT_EQ(brief(wifi.secureWeb), row.secureWeb);
    EXPECT_EQ(brief(wifi.socks), QString(row.socks).replace(QStringLiteral("{client port}"), QString::number(port)));
    EXPECT_EQ(wifi.bypass, row.bypass);
    EXPECT_FALSE(QFile::exists(ProxyManager::recordPath())) << "everything was given back";
}

INSTANTIATE_TEST_SUITE_P(Orders, GiveBackTest, ::testing::ValuesIn(kGiveBackRows),
                         [](const auto &info) { return std::string(info.param.name); });

// other; its password, which networksetup never shows, is the user's to enter again, and the log
// says so for each proxy given back.
namespace {

struct PasswordRow {
    const char *name;
    QList<QStringList> usersOwn;
    QList<QStringList> byHand;
    bool webAsks, secureWebAsks;
    QStringList enterAgain;
    QString web;
};

void PrintTo(const PasswordRow &row, std::ostream *os) { *os << row.name; }

QStringList setRun(const char *option, const char *server, const char *port, const char *authenticated = nullptr) {
    QStringList arguments{QString::fromLatin1(option), QStringLiteral("Wi-Fi"), QString::fromLatin1(server),
                          QString::fromLatin1(port)};
    if (authenticated)
        arguments << QString::fromLatin1(authenticated) << QStringLiteral("alice") << QStringLiteral("proxy-secret");
    return arguments;
}

const QString kAsksWeb = QStringLiteral("网络服务 Wi-Fi 的网页代理(HTTP)已还原服务器和端口；该代理需要密码，请在系统设置中重新输入");
const QString kAsksSecureWeb =
    QStringLiteral("网络服务 Wi-Fi 的安全网页代理(HTTPS)已还原服务器和端口；该代理需要密码，请在系统设置中重新输入");

const PasswordRow kPasswordRows[] = {
    {"NoneAsks", {setRun("-setwebproxy", "10.0.0.1", "3128")}, {}, false, false, {},
     QStringLiteral("Enabled: Yes\nServer: 10.0.0.1\nPort: 3128\nAuthenticated Proxy Enabled: 0")},
    {"WebAsks", {setRun("-setwebproxy", "10.0.0.1", "3128", "on")}, {}, true, false, {kAsksWeb},
     QStringLiteral("Enabled: Yes\nServer: 10.0.0.1\nPort: 3128\nAuthenticated Proxy Enabled: 1")},
    {"SwitchedOffSecureWebAsks",
     {setRun("-setsecurewebproxy", "10.0.0.2", "8080", "on"), run("-setsecurewebproxystate", "off")},
     {},
     false,
     true,
     {kAsksSecureWeb},
     QStringLiteral("Enabled: No\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0")},
    {"WebAsksNoMore", {setRun("-setwebproxy", "10.0.0.1", "3128", "on"), setRun("-setwebproxy", "10.0.0.1", "3128", "off")},
     {}, false, false, {},
     QStringLiteral("Enabled: Yes\nServer: 10.0.0.1\nPort: 3128\nAuthenticated Proxy Enabled: 0")},
    {"WebAsksRepointedByHand", {setRun("-setwebproxy", "10.0.0.1", "3128", "on")},
     {setRun("-setwebproxy", "10.9.9.9", "8080")}, true, false, {},
     QStringLiteral("Enabled: Yes\nServer: 10.9.9.9\nPort: 8080\nAuthenticated Proxy Enabled: 1")},
};

} // namespace

class PasswordTest : public ProxyManagerTest, public ::testing::WithParamInterface<PasswordRow> {};

TEST_P(PasswordTest, AProxyThatAskedForAPasswordIsGivenBackAndTheLogSaysToEnterItAgain) {
    const PasswordRow &row = GetParam();
    for (const QStringList &arguments : row.usersOwn)
        tool(arguments);
    ASSERT_TRUE(waitForTask(ProxyManager::getInstance().setSystemProxy(7890, 7891))) << errors().toStdString();
    QString error;
    QString distrusted;
    const std::optional<ProxyRecord> record = ProxyRecord::load(ProxyManager::recordPath(), &error, &distrusted);
    ASSERT_TRUE(record && record->find(kWifi)) << error.toStdString() << distrusted.toStdString();
    EXPECT_EQ(record->find(kWifi)->before.web.authenticated, row.webAsks);
    EXPECT_EQ(record->find(kWifi)->before.secureWeb.authenticated, row.secureWebAsks);
    for (const QStringList &arguments : row.byHand)
        tool(arguments);

    ASSERT_TRUE(waitForTask(ProxyManager::getInstance().clearSystemProxy())) << errors().toStdString();
    EXPECT_EQ(stateOf(kWifi).web, row.web);
    QStringList enterAgain;
    for (const LogEntry &entry : AppLogger::getInstance().memoryLogs(LogType::app))
        if (entry.level == LogLevel::warning && entry.message.contains(QStringLiteral("重新输入")))
            enterAgain << entry.message;
    EXPECT_EQ(enterAgain, row.enterAgain);
}

INSTANTIATE_TEST_SUITE_P(Proxies, PasswordTest, ::testing::ValuesIn(kPasswordRows),
                         [](const auto &info) { return std::string(info.param.name); });

#include "desktop/proxy/ProxyManager.h"
#include "support/EventWait.h"

#include "foundation/AppLogger.h"
#include "foundation/PathManager.h"
#include "foundation/SystemTools.h"
#include "settings/AppConfigManager.h"
#include "support/RecordingCommandRunner.h"
#include "support/StandinJournal.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

const QString kStandin = MacStandins::folder() + QStringLiteral("/networksetup");
const QString kWifi = QStringLiteral("Wi-Fi");
const QString kLan = QStringLiteral("USB 10/100/1000 LAN");
const QString kBluetooth = QStringLiteral("Bluetooth PAN");

// A port nothing listens on: bound once to find it free, then let go. The start-up's restore leaves
// alone what points at a port that accepts connections, and on a shared machine any fixed port
// may be some other program's.
int deadPort() {
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost));
    return probe.serverPort();
}

// What one service's proxy settings look like through the tool's own get options.
struct ServiceState {
    QString web, secureWeb, socks, auto_, bypass;
    bool operator==(const ServiceState &) const = default;
};

std::ostream &operator<<(std::ostream &os, const ServiceState &s) {
    return os << "web{" << s.web.toStdString() << "} secure{" << s.secureWeb.toStdString() << "} socks{"
              << s.socks.toStdString() << "} auto{" << s.auto_.toStdString() << "} bypass{" << s.bypass.toStdString()
              << "}";
}

} // namespace

class ProxyManagerTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        _standins = std::make_unique<MacStandins>(QDir(rootDir()).filePath(QStringLiteral("standins")));
        _state = QDir(rootDir()).filePath(QStringLiteral("standins/standin-state/networksetup"));
        PathManager::getInstance().initialize();
        ProxyManager::resetForTests();
    }
    void TearDown() override {
        ProxyManager::resetForTests();
        _standins.reset();
        TestEnvironment::TearDown();
    }

    static QString tool(const QStringList &arguments) { return MacStandins::ask(QStringLiteral("networksetup"), arguments); }
    ServiceState stateOf(const QString &service) const {
        return {tool({QStringLiteral("-getwebproxy"), service}), tool({QStringLiteral("-getsecurewebproxy"), service}),
                tool({QStringLiteral("-getsocksfirewallproxy"), service}),
                tool({QStringLiteral("-getautoproxyurl"), service}),
                tool({QStringLiteral("-getproxybypassdomains"), service})};
    }
    void writeStateFile(const QString &name, const QStringList &lines) const {
        QDir().mkpath(_state);
        QFile file(QDir(_state).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    }
    // Every recorded call of the stand-in, one argument list each.
    QList<QStringList> journal() const {
        QList<QStringList> calls;
        for (const StandinCall &call : _standins->callsOf(QStringLiteral("networksetup")))
            calls << call.arguments;
        return calls;
    }
    // The app log's lines of one level, one a line.
    static QString logLines(LogLevel level) {
        QString text;
        for (const LogEntry &entry : AppLogger::getInstance().memoryLogs(LogType::app))
            if (entry.level == level)
                text += entry.toString() + QLatin1Char('\n');
        return text;
    }
    static QString errors() { return logLines(LogLevel::error); }
    static QString warnings() { return logLines(LogLevel::warning); }

    static bool isSwitchOff(const QStringList &call) {
        return call.first() == QStringLiteral("-setwebproxystate") && call.last() == QStringLiteral("off");
    }
    // The three proxies of a service on and at host:port.
    static void point(const QString &service, const QString &host, int port) {
        for (const char *option : {"-setwebproxy", "-setsecurewebproxy", "-setsocksfirewallproxy"})
            tool({QString::fromLatin1(option), service, host, QString::number(port)});
    }
    static QString firstLine(const QString &text) { return text.section(QLatin1Char('\n'), 0, 0); }

    std::unique_ptr<MacStandins> _standins;
    QString _state;
};

TEST_F(ProxyManagerTest, SetPointsEveryEnabledServiceAtTheHttpPortAndClearRestoresIt) {
    // Touch the services once so the stand-in has created its defaults.
    tool({QStringLiteral("-listallnetworkservices")});
    const ServiceState before = stateOf(kWifi);
    const ServiceState lanBefore = stateOf(kLan);

    ProxyManager &manager = ProxyManager::getInstance();
    ASSERT_TRUE(waitForTask(manager.setSystemProxy(7890, 7891))) << errors().toStdString();
    for (const QString &service : {kWifi, kLan}) {
        const ServiceState on = stateOf(service);
        for (const QString &proxy : {on.web, on.secureWeb, on.socks})
            EXPECT_EQ(proxy, QStringLiteral("Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0"));
        // One bypass entry per line: each reached networksetup as its own argument.
        EXPECT_EQ(on.bypass, QStringLiteral("127.0.0.1\nlocalhost\n192.168.0.0/16\n10.0.0.0/8\n172.16.0.0/12\nfc00::/7\n"
                                            "fe80::/10\n::1"));
    }
    EXPECT_EQ(waitForTask(manager.getSystemProxy()).dump(),
              R"({"enabled":true,"http_proxy":"http://127.0.0.1:7890","https_proxy":"http://127.0.0.1:7890",)"
              R"("socks_proxy":"socks://127.0.0.1:7890","port":7890})");

    ASSERT_TRUE(waitForTask(manager.clearSystemProxy())) << errors().toStdString();
    auto withoutAddress = [](ServiceState s) {
        // Only the switches go off; the tool keeps the last server and port, as on a Mac.
        for (QString *proxy : {&s.web, &s.secureWeb, &s.socks})
            *proxy = proxy->section(QLatin1Char('\n'), 0, 0);
        return s;
    };
    EXPECT_EQ(withoutAddress(stateOf(kWifi)), withoutAddress(before));
    EXPECT_EQ(withoutAddress(stateOf(kLan)), withoutAddress(lanBefore));
    EXPECT_EQ(waitForTask(manager.getSystemProxy()).dump(),
              R"({"enabled":false,"http_proxy":null,"https_proxy":null,"socks_proxy":null,"port":null})");

    // The disabled service is never touched, and a name with spaces and slashes stays one argument.
    for (const QStringList &call : journal())
        EXPECT_FALSE(call.contains(kBluetooth) || call.contains(QStringLiteral("*") + kBluetooth)) << call.join(' ').toStdString();
    EXPECT_TRUE(journal().contains(QStringList{QStringLiteral("-setwebproxy"), kLan, QStringLiteral("127.0.0.1"),
                                               QStringLiteral("7890")}));
    // What the service held comes back; the automatic proxy is never touched.
    EXPECT_TRUE(journal().contains(QStringList{QStringLiteral("-setproxybypassdomains"), kLan, QStringLiteral("*.local"),
                                               QStringLiteral("169.254/16")}));
    for (const QStringList &call : journal())
        EXPECT_NE(call.first(), QStringLiteral("-setautoproxystate"));
    EXPECT_FALSE(QFile::exists(ProxyManager::recordPath())) << "everything was given back";
}

// A set is all or nothing, wherever in the tool's order the failing service stands; the tool's
// "** Error" with status 0 is a failure like any other.
class FailingServiceTest : public ProxyManagerTest, public ::testing::WithParamInterface<QString> {};

TEST_P(FailingServiceTest, ASetThatFailsOnOneServiceLeavesNoServicePointingAtTheCore) {
    const QString failing = GetParam();
    const QString healthy = failing == kWifi ? kLan : kWifi;
    writeStateFile(QStringLiteral("error-status-0"), {QStringLiteral("-setsecurewebproxy\t") + failing});
    ProxyManager &manager = ProxyManager::getInstance();

    EXPECT_FALSE(waitForTask(manager.setSystemProxy(7890, 7891)));
    for (const QString &service : {healthy, failing}) {
        const ServiceState state = stateOf(service);
        for (const QString &proxy : {state.web, state.secureWeb, state.socks})
            EXPECT_TRUE(proxy.startsWith(QStringLiteral("Enabled: No"))) << service.toStdString() << ": " << proxy.toStdString();
    }
    // The failing run was tried once more on its own before the set gave up.
    const QStringList failingRun{QStringLiteral("-setsecurewebproxy"), failing, QStringLiteral("127.0.0.1"),
                                 QStringLiteral("7890")};
    EXPECT_EQ(journal().count(failingRun), 2);
    EXPECT_FALSE(manager.enabled()) << "a failed set leaves the state as it was";
    EXPECT_TRUE(manager.setTriedSinceClear());
    EXPECT_TRUE(errors().contains(QStringLiteral("系统代理设置失败")));
    // The tool's own words reach the log with the exit code.
    EXPECT_TRUE(errors().contains(QStringLiteral("退出码 0"))) << errors().toStdString();
    EXPECT_TRUE(errors().contains(QStringLiteral("** Error: Unable to commit changes"))) << errors().toStdString();

    // A clear goes on past a service the tool refuses, names it, and only a clear that worked
    // forgets the set.
    writeStateFile(QStringLiteral("error-status-0"), {});
    ASSERT_TRUE(waitForTask(manager.setSystemProxy(7890, 7891)));
    writeStateFile(QStringLiteral("failing"), {failing});
    auto uncleared = std::make_shared<QStringList>();
    EXPECT_FALSE(waitForTask(manager.clearSystemProxy(uncleared)));
    EXPECT_EQ(*uncleared, QStringList{failing});
    EXPECT_TRUE(stateOf(healthy).web.startsWith(QStringLiteral("Enabled: No")));
    EXPECT_TRUE(errors().contains(QStringLiteral("系统代理清除失败")));
    EXPECT_TRUE(manager.setTriedSinceClear());
    EXPECT_TRUE(QFile::exists(ProxyManager::recordPath())) << "what is still to give back stays recorded";
    writeStateFile(QStringLiteral("failing"), {});
    EXPECT_TRUE(waitForTask(manager.clearSystemProxy()));
    EXPECT_FALSE(manager.setTriedSinceClear());
    EXPECT_TRUE(stateOf(failing).web.startsWith(QStringLiteral("Enabled: No")));
    EXPECT_FALSE(QFile::exists(ProxyManager::recordPath()));
}

INSTANTIATE_TEST_SUITE_P(Positions, FailingServiceTest, ::testing::Values(kWifi, kLan),
                         [](const auto &info) { return info.param == kWifi ? "First" : "Second"; });

TEST_F(ProxyManagerTest, AClearForgetsOnlyTheSetsAskedForBeforeIt) {
    ProxyManager &manager = ProxyManager::getInstance();
    EXPECT_FALSE(manager.setTriedSinceClear());
    auto clearing = manager.clearSystemProxy();
    auto setting = manager.setSystemProxy(7890, 7891);
    ASSERT_TRUE(waitForTask(clearing));
    EXPECT_TRUE(manager.setTriedSinceClear()) << "the set asked for after the clear is still to come";
    ASSERT_TRUE(waitForTask(setting));
    ASSERT_TRUE(waitForTask(manager.clearSystemProxy()));
    EXPECT_FALSE(manager.setTriedSinceClear());
}

TEST_F(ProxyManagerTest, NoEnabledServiceAndBlankLinesStillSucceed) {
    writeStateFile(QStringLiteral("services"), {QStringLiteral("*Wi-Fi"), QString(), QStringLiteral("   ")});
    ProxyManager &manager = ProxyManager::getInstance();
    EXPECT_TRUE(waitForTask(manager.setSystemProxy(7890, 7891)));
    EXPECT_TRUE(manager.enabled());
    EXPECT_EQ(manager.port(), 7890);
    EXPECT_EQ(journal(), QList<QStringList>{QStringList{QStringLiteral("-listallnetworkservices")}});
    EXPECT_TRUE(waitForTask(manager.clearSystemProxy()));
    EXPECT_FALSE(manager.enabled());
    EXPECT_EQ(manager.port(), std::nullopt);
}

TEST_F(ProxyManagerTest, AToolThatCannotRunAnswersFalseAndKeepsTheState) {
    ProxyManager &manager = ProxyManager::getInstance();
    ASSERT_TRUE(waitForTask(manager.setSystemProxy(7890, 7891)));
    SystemTools::instance().networksetup = QDir(rootDir()).filePath(QStringLiteral("missing/networksetup"));
    EXPECT_FALSE(waitForTask(manager.clearSystemProxy()));
    EXPECT_TRUE(manager.enabled());
    EXPECT_EQ(manager.port(), 7890);
}

TEST_F(ProxyManagerTest, EveryRunIsBoundedByFiveSeconds) {
    RecordingCommandRunner runner([](const CommandSpec &spec) {
        return RecordingCommandRunner::exited(0, spec.arguments.first() == QStringLiteral("-listallnetworkservices")
                                                     ? "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n"
                                                     : "");
    });
    ASSERT_TRUE(waitForTask(ProxyManager::getInstance().setSystemProxy(1, 2)));
    // The listing, the four reads the record is made of, the four runs of the set.
    ASSERT_EQ(runner.calls().size(), 9u);
    for (const CommandSpec &call : runner.calls()) {
        EXPECT_EQ(call.timeoutMs, 5000);
        EXPECT_EQ(call.program, kStandin);
    }
}

// A reset while a set is still running: the set finishes on the state it began with, and the fresh
// manager's first request waits for it, so the clear asked for after the reset is what stays.
TEST_F(ProxyManagerTest, AResetDuringASetLetsTheSetEndFirst) {
    auto setting = ProxyManager::getInstance().setSystemProxy(7890, 7891);
    ProxyManager::resetForTests();
    ProxyManager &fresh = ProxyManager::getInstance();
    EXPECT_FALSE(fresh.setTriedSinceClear());
    auto clearing = fresh.clearSystemProxy();
    EXPECT_TRUE(waitForTask(clearing));
    EXPECT_TRUE(waitForTask(setting));
    for (const QString &service : {kWifi, kLan}) {
        const ServiceState state = stateOf(service);
        for (const QString &proxy : {state.web, state.secureWeb, state.socks})
            EXPECT_TRUE(proxy.startsWith(QStringLiteral("Enabled: No"))) << service.toStdString() << ": " << proxy.toStdString();
    }
    const QList<QStringList> calls = journal();
    qsizetype lastSet = -1, firstClear = calls.size();
    for (qsizetype i = 0; i < calls.size(); ++i) {
        if (calls[i].first() == QStringLiteral("-setwebproxy"))
            lastSet = i;
        if (isSwitchOff(calls[i]))
            firstClear = std::min(firstClear, i);
    }
    EXPECT_LT(lastSet, firstClear) << "the clear began only once the set had ended";
    EXPECT_FALSE(fresh.enabled());
}

// The later request wins, whichever order the two overlapping calls come in.
class ProxyRaceTest : public ProxyManagerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ProxyRaceTest, OverlappingSetAndClearEndInTheStateOfTheLastRequest) {
    const bool clearLast = GetParam();
    ProxyManager &manager = ProxyManager::getInstance();
    if (!clearLast) {
        ASSERT_TRUE(waitForTask(manager.setSystemProxy(7000, 7001)));
    }

    auto first = clearLast ? manager.setSystemProxy(7890, 7891) : manager.clearSystemProxy();
    auto second = clearLast ? manager.clearSystemProxy() : manager.setSystemProxy(7890, 7891);
    EXPECT_TRUE(waitForTask(second));
    EXPECT_TRUE(waitForTask(first));

    const QString expected = clearLast ? QStringLiteral("Enabled: No") : QStringLiteral("Enabled: Yes");
    for (const QString &service : {kWifi, kLan}) {
        const ServiceState state = stateOf(service);
        for (const QString &proxy : {state.web, state.secureWeb, state.socks})
            EXPECT_TRUE(proxy.startsWith(expected)) << service.toStdString() << ": " << proxy.toStdString();
    }
    EXPECT_EQ(manager.enabled(), !clearLast);

    // The runs of the two calls never interleave: every set run comes before every clear run, or after.
    const QList<QStringList> calls = journal();
    qsizetype lastOfFirst = -1, firstOfSecond = calls.size();
    const auto isSet = [](const QStringList &call) { return call.first() == QStringLiteral("-setwebproxy"); };
    for (qsizetype i = 0; i < calls.size(); ++i) {
        if (clearLast ? isSet(calls[i]) : isSwitchOff(calls[i]))
            lastOfFirst = i;
        if (clearLast ? isSwitchOff(calls[i]) : (isSet(calls[i]) && calls[i].contains(QStringLiteral("7890"))))
            firstOfSecond = std::min(firstOfSecond, i);
    }
    EXPECT_LT(lastOfFirst, firstOfSecond);
}

INSTANTIATE_TEST_SUITE_P(Orders, ProxyRaceTest, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "ClearLast" : "SetLast"; });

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
              R"({"name":"Wi-Fi","web":{"enabled":true,"server":"10.0.0.1","port":3128,"authenticated":false},)"
              R"("secure-web":{"enabled":false,"server":"10.0.0.2","port":3129,"authenticated":false},)"
              R"("socks":{"enabled":false,"server":"","port":0,"authenticated":false},)"
              R"("bypass":["intranet.example","*.corp"]},)"
              R"({"name":"USB 10/100/1000 LAN","web":{"enabled":false,"server":"","port":0,"authenticated":false},)"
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

// Runs of one service that lose the race for the network preferences fail: each is tried once
// more on its own after the others of its service have ended.
TEST_F(ProxyManagerTest, ARunThatFailsOnceIsRetriedOnItsOwnAfterTheOthers) {
    writeStateFile(QStringLiteral("fail-once"), {QStringLiteral("-setwebproxy\t") + kWifi});
    ASSERT_TRUE(waitForTask(ProxyManager::getInstance().setSystemProxy(7890, 7891))) << errors().toStdString();
    EXPECT_EQ(firstLine(stateOf(kWifi).web), QStringLiteral("Enabled: Yes"));
    const QList<QStringList> calls = journal();
    const QStringList run{QStringLiteral("-setwebproxy"), kWifi, QStringLiteral("127.0.0.1"), QStringLiteral("7890")};
    ASSERT_EQ(calls.count(run), 2);
    const qsizetype retry = calls.lastIndexOf(run);
    for (qsizetype i = retry + 1; i < calls.size(); ++i)
        EXPECT_FALSE(calls[i].contains(kWifi)) << "the retry came last of its service: " << calls[i].join(' ').toStdString();
    EXPECT_TRUE(calls.mid(retry).contains(QStringList{QStringLiteral("-setwebproxy"), kLan, QStringLiteral("127.0.0.1"),
                                                      QStringLiteral("7890")}))
        << "the next service waited for it";
}

TEST_F(ProxyManagerTest, ASetWhoseRecordCannotBeWrittenChangesNothing) {
    ASSERT_TRUE(QDir().mkpath(ProxyManager::recordPath()));
    EXPECT_FALSE(waitForTask(ProxyManager::getInstance().setSystemProxy(7890, 7891)));
    for (const QStringList &call : journal())
        EXPECT_FALSE(call.first().startsWith(QStringLiteral("-set"))) << call.join(' ').toStdString();
    EXPECT_TRUE(errors().contains(QStringLiteral("写入系统代理记录失败")));
}

// A record that cannot be read still says a run ended without its clean-up: what points at the
// settings' port goes off, and the record goes.
TEST_F(ProxyManagerTest, AnUnreadableRecordLeftBehindStillClearsWhatPointsAtTheClient) {
    AppConfigModel settings = AppConfigManager::getInstance().config();
    settings.mixedPort = deadPort();
    ASSERT_TRUE(waitForTask(AppConfigManager::getInstance().updateConfig(settings)));
    const int port = static_cast<int>(*settings.mixedPort);
    point(kWifi, QStringLiteral("127.0.0.1"), port);
    QDir().mkpath(PathManager::getInstance().configPath());
    QFile record(ProxyManager::recordPath());
    ASSERT_TRUE(record.open(QIODevice::WriteOnly));
    record.write("{\"ports\": [");
    record.close();
    EXPECT_TRUE(waitForTask(ProxyManager::getInstance().restoreLeftBehind()));
    EXPECT_EQ(firstLine(stateOf(kWifi).web), QStringLiteral("Enabled: No"));
    EXPECT_FALSE(QFile::exists(ProxyManager::recordPath()));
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
    // Runs made by hand next (the user's, or what a give-back killed half-way had done).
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
    {"KilledBetweenServerAndSwitchOffThenNextStart",
     {},
     {{QStringLiteral("-setwebproxy"), QStringLiteral("Wi-Fi"), QStringLiteral("10.0.0.1"), QStringLiteral("3128")},
      {QStringLiteral("-setsecurewebproxy"), QStringLiteral("Wi-Fi"), QStringLiteral("10.0.0.2"), QStringLiteral("8080")},
      run("-setsocksfirewallproxystate", "off"),
      {QStringLiteral("-setproxybypassdomains"), QStringLiteral("Wi-Fi"), QStringLiteral("intranet.example"),
       QStringLiteral("*.corp")}},
     Ending::NextStart,
     kUsersWeb,
     kUsersSecureWeb,
     kNoSocks,
     kUsersBypass},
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

// "Enabled: Yes\nServer: 10.0.0.1\nPort: 3128\n…" as "on 10.0.0.1:3128".
QString brief(const QString &shown) {
    QString enabled, server, port;
    for (const QString &line : shown.split(QLatin1Char('\n'))) {
        const QString value = line.section(QLatin1Char(':'), 1).trimmed();
        if (line.startsWith(QStringLiteral("Enabled:")))
            enabled = value == QStringLiteral("Yes") ? QStringLiteral("on") : QStringLiteral("off");
        else if (line.startsWith(QStringLiteral("Server:")))
            server = value;
        else if (line.startsWith(QStringLiteral("Port:")))
            port = value;
    }
    return enabled + QLatin1Char(' ') + server + QLatin1Char(':') + port;
}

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

// As the real tool: a service is named without the asterisk the listing puts before an inactive
// one, and refused with it.
TEST_F(ProxyManagerTest, TheToolRefusesAServiceNamedWithItsAsterisk) {
    for (const QString &name : {QStringLiteral("*") + kBluetooth, QStringLiteral("*") + kWifi}) {
        QProcess run;
        run.start(kStandin, {QStringLiteral("-getwebproxy"), name});
        run.closeWriteChannel();
        ASSERT_TRUE(run.waitForFinished(10000));
        EXPECT_EQ(run.exitCode(), 4);
        EXPECT_EQ(QString::fromUtf8(run.readAllStandardOutput()),
                  name + QStringLiteral(" is not a recognized network service.\n** Error: The parameters were not valid.\n"));
    }
    EXPECT_TRUE(tool({QStringLiteral("-getwebproxy"), kBluetooth}).startsWith(QStringLiteral("Enabled: No")));
}

INSTANTIATE_TEST_SUITE_P(Orders, GiveBackTest, ::testing::ValuesIn(kGiveBackRows),
                         [](const auto &info) { return std::string(info.param.name); });

// networksetup reports refusals with status 0 and its "** Error" text wherever it falls in the
// output: any such run has failed.
namespace {

struct RefusalRow {
    const char *name;
    QByteArray out, err;
    bool wentThrough;
};

void PrintTo(const RefusalRow &row, std::ostream *os) { *os << row.name; }

const RefusalRow kRefusalRows[] = {
    {"Silent", "", "", true},
    {"ErrorFirst", "** Error: Unable to commit changes to the network service Wi-Fi.\n", "", false},
    {"ErrorAfterTheServiceName", "Wi-Fi is not a recognized network service.\n** Error: The parameters were not valid.\n",
     "", false},
    {"ErrorOnStandardErrorAfterAnotherLine", "", "Reading the preferences.\n** Error: Unable to commit changes.\n", false},
};

} // namespace

class RefusalTest : public ProxyManagerTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(RefusalTest, ARunThatPrintsTheToolsErrorAnywhereHasFailed) {
    const RefusalRow &row = GetParam();
    RecordingCommandRunner runner([&row](const CommandSpec &spec) {
        if (spec.arguments.first() == QStringLiteral("-listallnetworkservices"))
            return RecordingCommandRunner::exited(0, "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n");
        if (spec.arguments.first() == QStringLiteral("-setwebproxy") && spec.arguments.contains(QStringLiteral("7890")))
            return RecordingCommandRunner::exited(0, row.out, row.err);
        return RecordingCommandRunner::exited(0);
    });
    EXPECT_EQ(waitForTask(ProxyManager::getInstance().setSystemProxy(7890, 7891)), row.wentThrough);
}

INSTANTIATE_TEST_SUITE_P(Outputs, RefusalTest, ::testing::ValuesIn(kRefusalRows),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

// A record as a run of the client writes it: these ports, and Wi-Fi's web proxy at
// 10.9.9.9:8080 before the run.
void plantRecord(const QList<int> &ports, const QStringList &services) {
    QStringList portTexts;
    for (int port : ports)
        portTexts << QString::number(port);
    QStringList entries;
    for (const QString &service : services)
        entries << QStringLiteral(R"({"name":"%1","web":{"enabled":true,"server":"10.9.9.9","port":8080},)"
                                  R"("secure-web":{"enabled":false,"server":"","port":0},)"
                                  R"("socks":{"enabled":false,"server":"","port":0},"bypass":["*.local"]})")
                       .arg(service);
    QDir().mkpath(PathManager::getInstance().configPath());
    QFile record(ProxyManager::recordPath());
    ASSERT_TRUE(record.open(QIODevice::WriteOnly));
    record.write(QStringLiteral(R"({"ports":[%1],"services":[%2]})")
                     .arg(portTexts.join(QLatin1Char(',')), entries.join(QLatin1Char(',')))
                     .toUtf8());
    record.close();
    ASSERT_TRUE(record.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
}

} // namespace

// A record names ports another program serves now (the user's own local proxies on 127.0.0.1):
// what points there is that program's, and the start-up leaves it alone. What points at the
// record's port that nobody serves is still given back.
TEST_F(ProxyManagerTest, AtStartUpWhatPointsAtAPortThatStillAcceptsConnectionsIsLeftAlone) {
    QTcpServer webProxy;
    QTcpServer socksProxy;
    ASSERT_TRUE(webProxy.listen(QHostAddress::LocalHost));
    ASSERT_TRUE(socksProxy.listen(QHostAddress::LocalHost));
    const int dead = deadPort();
    for (const char *option : {"-setwebproxy", "-setsecurewebproxy"})
        tool({QString::fromLatin1(option), kWifi, QStringLiteral("127.0.0.1"), QString::number(webProxy.serverPort())});
    tool({QStringLiteral("-setsocksfirewallproxy"), kWifi, QStringLiteral("127.0.0.1"), QString::number(socksProxy.serverPort())});
    point(kLan, QStringLiteral("127.0.0.1"), dead);
    ASSERT_NO_FATAL_FAILURE(plantRecord({webProxy.serverPort(), socksProxy.serverPort(), dead}, {kWifi, kLan}));
    const ServiceState wifi = stateOf(kWifi);
    const qsizetype before = journal().size();

    EXPECT_TRUE(waitForTask(ProxyManager::getInstance().restoreLeftBehind())) << errors().toStdString();
    EXPECT_EQ(stateOf(kWifi), wifi);
    for (const QStringList &call : journal().mid(before))
        EXPECT_FALSE(call.contains(kWifi) && call.first().startsWith(QStringLiteral("-set"))) << call.join(' ').toStdString();
    EXPECT_EQ(stateOf(kLan).web, QStringLiteral("Enabled: Yes\nServer: 10.9.9.9\nPort: 8080\nAuthenticated Proxy Enabled: 0"));
    EXPECT_FALSE(QFile::exists(ProxyManager::recordPath()));
    for (const quint16 port : {webProxy.serverPort(), socksProxy.serverPort()})
        EXPECT_TRUE(warnings().contains(QStringLiteral("端口 ") + QString::number(port) +
                                        QStringLiteral(" 仍有程序在监听，指向它的系统代理属于该程序，不还原")))
            << warnings().toStdString();
}

struct PlantedRecord {
    const char *name;
    uid_t owner; // 0: the user's own (the tests run as root)
    QFile::Permissions permissions;
    bool used;
};

void PrintTo(const PlantedRecord &planted, std::ostream *os) {
    *os << planted.name;
}

class PlantedRecordTest : public ProxyManagerTest, public ::testing::WithParamInterface<PlantedRecord> {};

// Only a record the client could have written is read: the user's own file, which nobody else
// may write. Any other is ignored, with a line in the log, and nothing is read or changed.
TEST_P(PlantedRecordTest, IsReadOnlyWhenTheClientCouldHaveWrittenIt) {
    const PlantedRecord planted = GetParam();
    const int port = deadPort();
    point(kWifi, QStringLiteral("127.0.0.1"), port);
    ASSERT_NO_FATAL_FAILURE(plantRecord({port}, {kWifi}));
    const QString path = ProxyManager::recordPath();
    ASSERT_TRUE(QFile::setPermissions(path, planted.permissions));
    if (planted.owner != 0)
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), planted.owner, planted.owner), 0);
    const ServiceState wifi = stateOf(kWifi);
    const qsizetype before = journal().size();

    ProxyManager &manager = ProxyManager::getInstance();
    EXPECT_TRUE(waitForTask(manager.restoreLeftBehind())) << errors().toStdString();
    const bool ignored = warnings().contains(QStringLiteral("系统代理记录不是本用户写下的，已忽略"));
    if (planted.used) {
        EXPECT_EQ(stateOf(kWifi).web, QStringLiteral("Enabled: Yes\nServer: 10.9.9.9\nPort: 8080\nAuthenticated Proxy Enabled: 0"));
        EXPECT_FALSE(ignored);
        EXPECT_FALSE(QFile::exists(path));
        return;
    }
    EXPECT_TRUE(ignored) << warnings().toStdString();
    EXPECT_EQ(stateOf(kWifi), wifi);
    EXPECT_EQ(journal().size(), before) << "the client ran networksetup";
    EXPECT_FALSE(manager.clearOwed()) << "the quit has nothing of the client's to give back";
}

INSTANTIATE_TEST_SUITE_P(
    Owners, PlantedRecordTest,
    ::testing::Values(PlantedRecord{"TheUsersOwn", 0, QFile::ReadOwner | QFile::WriteOwner, true},
                      PlantedRecord{"AnotherUsers", 65534, QFile::ReadOwner | QFile::WriteOwner, false},
                      PlantedRecord{"WritableByAll", 0,
                                    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup |
                                        QFile::ReadOther | QFile::WriteOther,
                                    false},
                      PlantedRecord{"WritableByTheGroup", 0, QFile::ReadOwner | QFile::WriteOwner | QFile::WriteGroup, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A proxy that asked for a password is recorded so, and gets its server and port back like any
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

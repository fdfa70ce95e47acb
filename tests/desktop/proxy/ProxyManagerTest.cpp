#include "desktop/proxy/ProxyManager.h"
#include "support/EventWait.h"

#include "foundation/AppLogger.h"
#include "foundation/SystemTools.h"
#include "support/RecordingCommandRunner.h"
#include "support/StandinJournal.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

namespace {

const QString kStandin = MacStandins::folder() + QStringLiteral("/networksetup");
const QString kWifi = QStringLiteral("Wi-Fi");
const QString kLan = QStringLiteral("USB 10/100/1000 LAN");
const QString kBluetooth = QStringLiteral("Bluetooth PAN");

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
    static QString errors() {
        QString text;
        for (const LogEntry &entry : AppLogger::getInstance().memoryLogs(LogType::app))
            if (entry.level == LogLevel::error)
                text += entry.toString() + QLatin1Char('\n');
        return text;
    }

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
    EXPECT_TRUE(journal().contains(QStringList{QStringLiteral("-setproxybypassdomains"), kLan, QStringLiteral("Empty")}));
}

// A set is all or nothing, wherever in the tool's order the failing service stands.
class FailingServiceTest : public ProxyManagerTest, public ::testing::WithParamInterface<QString> {};

TEST_P(FailingServiceTest, ASetThatFailsOnOneServiceLeavesNoServicePointingAtTheCore) {
    const QString failing = GetParam();
    const QString healthy = failing == kWifi ? kLan : kWifi;
    writeStateFile(QStringLiteral("failing"), {failing});
    ProxyManager &manager = ProxyManager::getInstance();

    EXPECT_FALSE(waitForTask(manager.setSystemProxy(7890, 7891)));
    const ServiceState state = stateOf(healthy);
    for (const QString &proxy : {state.web, state.secureWeb, state.socks})
        EXPECT_TRUE(proxy.startsWith(QStringLiteral("Enabled: No"))) << proxy.toStdString();
    // The failing service may have taken some of its runs: it is switched off again too.
    EXPECT_TRUE(journal().contains(QStringList{QStringLiteral("-setwebproxystate"), failing, QStringLiteral("off")}));
    EXPECT_FALSE(manager.enabled()) << "a failed set leaves the state as it was";
    EXPECT_TRUE(manager.setTriedSinceClear());
    EXPECT_TRUE(errors().contains(QStringLiteral("系统代理设置失败")));
    // The tool's own words reach the log with the exit code.
    EXPECT_TRUE(errors().contains(QStringLiteral("退出码 4"))) << errors().toStdString();
    EXPECT_TRUE(errors().contains(QStringLiteral("Unable to commit changes"))) << errors().toStdString();

    // A clear goes on past the failing service, and only a clear that worked forgets the set.
    EXPECT_FALSE(waitForTask(manager.clearSystemProxy()));
    EXPECT_TRUE(journal().contains(QStringList{QStringLiteral("-setautoproxystate"), healthy, QStringLiteral("off")}));
    EXPECT_TRUE(errors().contains(QStringLiteral("系统代理清除失败")));
    EXPECT_TRUE(manager.setTriedSinceClear());
    writeStateFile(QStringLiteral("failing"), {});
    EXPECT_TRUE(waitForTask(manager.clearSystemProxy()));
    EXPECT_FALSE(manager.setTriedSinceClear());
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
    ASSERT_EQ(runner.calls().size(), 8u);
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
        if (calls[i].first() == QStringLiteral("-setautoproxystate"))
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
    const QString firstMarker = clearLast ? QStringLiteral("-setwebproxy") : QStringLiteral("-setautoproxystate");
    const QString secondMarker = clearLast ? QStringLiteral("-setautoproxystate") : QStringLiteral("-setwebproxy");
    for (qsizetype i = 0; i < calls.size(); ++i) {
        if (calls[i].first() == firstMarker)
            lastOfFirst = i;
        if (calls[i].first() == secondMarker && (clearLast || calls[i].contains(QStringLiteral("7890"))))
            firstOfSecond = std::min(firstOfSecond, i);
    }
    EXPECT_LT(lastOfFirst, firstOfSecond);
}

INSTANTIATE_TEST_SUITE_P(Orders, ProxyRaceTest, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "ClearLast" : "SetLast"; });

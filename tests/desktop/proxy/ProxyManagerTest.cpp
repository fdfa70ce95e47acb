#include "desktop/proxy/ProxyManager.h"
#include "support/EventWait.h"

#include "foundation/SystemTools.h"
#include "support/ProxyManagerFixture.h"
#include "support/RecordingCommandRunner.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

using ProxyManagerTest = ProxyManagerFixture;

namespace {

// The service listing of a machine with Wi-Fi alone.
constexpr const char *kWifiOnly = "An asterisk (*) denotes that a network service is disabled.\n(1) Wi-Fi\n"
                                  "(Hardware Port: Wi-Fi, Device: en0)\n";

} // namespace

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
    EXPECT_EQ(journal(), QList<QStringList>{QStringList{QStringLiteral("-listnetworkserviceorder")}});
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
        return RecordingCommandRunner::exited(0, spec.arguments.first() == QStringLiteral("-listnetworkserviceorder")
                                                     ? kWifiOnly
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
        if (spec.arguments.first() == QStringLiteral("-listnetworkserviceorder"))
            return RecordingCommandRunner::exited(0, kWifiOnly);
        if (spec.arguments.first() == QStringLiteral("-setwebproxy") && spec.arguments.contains(QStringLiteral("7890")))
            return RecordingCommandRunner::exited(0, row.out, row.err);
        return RecordingCommandRunner::exited(0);
    });
    EXPECT_EQ(waitForTask(ProxyManager::getInstance().setSystemProxy(7890, 7891)), row.wentThrough);
}

INSTANTIATE_TEST_SUITE_P(Outputs, RefusalTest, ::testing::ValuesIn(kRefusalRows),
                         [](const auto &info) { return std::string(info.param.name); });

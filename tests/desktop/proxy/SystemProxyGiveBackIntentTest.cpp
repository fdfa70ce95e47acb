// A give-back is written to the record before its first run: a proxy it gives a server back to and
// then switches off is on at the user's server between the two runs, and only the record can then
// say that the client is half-way and the proxy still has to go off. A proxy at the user's server
// with no give-back begun on it is the user's, on or off, whatever the record holds from before.
// Kills are real: the client dies at a chosen networksetup run, and the next start reads the
// record as it was on disk at that moment.

#include "desktop/proxy/ProxyManager.h"
#include "support/EventWait.h"

#include "foundation/CommandRunner.h"
#include "support/KillingCommandRunner.h"
#include "support/ProxyManagerFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

QStringList wifiRun(const char *option, std::initializer_list<const char *> values) {
    QStringList arguments{QString::fromLatin1(option), kWifi};
    for (const char *value : values)
        arguments << QString::fromLatin1(value);
    return arguments;
}

// The user's own Wi-Fi: a web proxy on, a secure-web proxy set up but switched off, a bypass list.
const QList<QStringList> kUsersWifi{
    wifiRun("-setwebproxy", {"10.0.0.1", "3128"}),
    wifiRun("-setsecurewebproxy", {"10.0.0.2", "8080"}),
    wifiRun("-setsecurewebproxystate", {"off"}),
    wifiRun("-setproxybypassdomains", {"intranet.example", "*.corp"}),
};
const QString kUsersWeb = QStringLiteral("on 10.0.0.1:3128");
const QString kWebOff = QStringLiteral("off 10.0.0.1:3128");
const QString kUsersSecureWeb = QStringLiteral("off 10.0.0.2:8080");
const QString kSecureWebOn = QStringLiteral("on 10.0.0.2:8080");

// The web proxy switched off by hand, while it points at the client.
const QStringList kWebSwitchedOff = wifiRun("-setwebproxystate", {"off"});
// The user switches the secure-web proxy on at exactly the server it had before the client's set.
const QStringList kSecureWebOnAtItsServer = wifiRun("-setsecurewebproxy", {"10.0.0.2", "8080"});

// One step of a row: what the client does, what the user does by hand, or a fault with the
// client's step it hits.
struct Step {
    enum Kind {
        set,            // the system proxy is switched on (a start, or an automatic restart's set again)
        stop,           // the system proxy is switched off, and every service is given back
        clearRefused,   // a clear in which these runs ("option<TAB>service") print "** Error" at status 0
        clearFailsWifi, // a clear in which every run on Wi-Fi fails
        killedInSet,    // a set, killed before its first write
        killedInClear,  // a clear, killed after its server runs, before the web or secure-web switch-off
        byHand,         // these runs, by the user in System Settings
        nextStart,      // the next start's restore of what a run left behind
        nextStartFailsWifi, // the same, with every run on Wi-Fi failing
    };
    Kind kind;
    QList<QStringList> runs = {};
};

struct IntentRow {
    const char *name;
    std::vector<Step> steps;
    // Wi-Fi's web and secure-web proxy in the end, as "on|off server:port".
    QString web, secureWeb;
    // The SOCKS proxy, which the user never set, keeps the client's server behind it, switched
    // off, unless no set ever reached it.
    bool socksNeverSet = false;
};

void PrintTo(const IntentRow &row, std::ostream *os) { *os << row.name; }

const QList<QStringList> kSwitchOffRefused{{QStringLiteral("-setwebproxystate\tWi-Fi")}};

const IntentRow kIntentRows[] = {
    // The give-back of a proxy switched off by hand is its server run, which turns it on, then its
    // switch-off: cut off between them, it is finished from the record.
    {"SwitchedOffByHandKilledBetweenServerAndSwitchOffThenNextStart",
     {{Step::set}, {Step::byHand, {kWebSwitchedOff}}, {Step::killedInClear}, {Step::nextStart}},
     kWebOff, kUsersSecureWeb},
    {"SetUpButOffKilledBetweenServerAndSwitchOffThenNextStart",
     {{Step::set}, {Step::killedInClear}, {Step::nextStart}},
     kUsersWeb, kUsersSecureWeb},
    {"SwitchedOffByHandSwitchOffRefusedThenStop",
     {{Step::set}, {Step::byHand, {kWebSwitchedOff}}, {Step::clearRefused, kSwitchOffRefused}, {Step::stop}},
     kWebOff, kUsersSecureWeb},
    {"SwitchedOffByHandSwitchOffRefusedThenNextStart",
     {{Step::set}, {Step::byHand, {kWebSwitchedOff}}, {Step::clearRefused, kSwitchOffRefused}, {Step::nextStart}},
     kWebOff, kUsersSecureWeb},
    // A set before the give-back is finished takes it over: the proxy comes back to its target.
    {"SwitchedOffByHandKilledThenTheRestoreFailsThenSetAgain",
     {{Step::set},
      {Step::byHand, {kWebSwitchedOff}},
      {Step::killedInClear},
      {Step::nextStartFailsWifi},
      {Step::set},
      {Step::stop}},
     kWebOff, kUsersSecureWeb},
    {"SwitchedOffByHandKilledThenTheRestoreFailsThenKilledInTheSetBeforeItReachesIt",
     {{Step::set},
      {Step::byHand, {kWebSwitchedOff}},
      {Step::killedInClear},
      {Step::nextStartFailsWifi},
      {Step::killedInSet},
      {Step::nextStart}},
     kWebOff, kUsersSecureWeb},
    // A set after a clear that could not reach Wi-Fi keeps a proxy switched off by hand meanwhile off.
    {"SwitchedOffByHandAfterAFailedClearThenSetAgain",
     {{Step::set}, {Step::clearFailsWifi}, {Step::byHand, {kWebSwitchedOff}}, {Step::set}, {Step::stop}},
     kWebOff, kUsersSecureWeb},

    // The user's own switch-on at exactly the server the record holds for a proxy that was off:
    // no give-back was begun on it, so it is the user's.
    {"UsersSwitchOnAtTheRecordedServerWhileTheClientRunsThenStop",
     {{Step::set}, {Step::byHand, {kSecureWebOnAtItsServer}}, {Step::stop}},
     kUsersWeb, kSecureWebOn},
    {"UsersSwitchOnAtTheRecordedServerAfterAKillDuringTheSetThenNextStart",
     {{Step::killedInSet}, {Step::byHand, {kSecureWebOnAtItsServer}}, {Step::nextStart}},
     kUsersWeb, kSecureWebOn, true},
    {"UsersSwitchOnAtTheRecordedServerThenAnAutomaticRestartsSetThenStop",
     {{Step::set}, {Step::byHand, {kSecureWebOnAtItsServer}}, {Step::set}, {Step::stop}},
     kUsersWeb, kSecureWebOn},
    // A give-back the set took over is over once the set has pointed the proxy at the client.
    {"UsersSwitchOnAtTheRecordedServerAfterASetTookOverAGiveBackThenStop",
     {{Step::set},
      {Step::killedInClear},
      {Step::nextStartFailsWifi},
      {Step::set},
      {Step::byHand, {kSecureWebOnAtItsServer}},
      {Step::stop}},
     kUsersWeb, kSecureWebOn},
    // A give-back whose server run the tool refused never left the client.
    {"UsersSwitchOnAtTheRecordedServerAfterAGiveBackWhoseServerRunWasRefusedThenStop",
     {{Step::set},
      {Step::clearRefused,
       {{QStringLiteral("-setsecurewebproxy\tWi-Fi")}, {QStringLiteral("-setsecurewebproxystate\tWi-Fi")}}},
      {Step::byHand, {kSecureWebOnAtItsServer}},
      {Step::stop}},
     kUsersWeb, kSecureWebOn},
};

bool isHalfWaySwitchOff(const QStringList &arguments) {
    return (arguments.first() == QStringLiteral("-setwebproxystate") ||
            arguments.first() == QStringLiteral("-setsecurewebproxystate")) &&
           arguments.value(1) == kWifi && arguments.value(2) == QStringLiteral("off");
}

bool isFirstWrite(const QStringList &arguments) {
    return arguments.first().startsWith(QStringLiteral("-set"));
}

} // namespace

class GiveBackIntentTest : public ProxyManagerFixture {
protected:
    void SetUp() override {
        ProxyManagerFixture::SetUp();
        _killing.emplace(CommandRunner::instance(), kStandin);
        for (const QStringList &arguments : kUsersWifi)
            tool(arguments);
        _port = deadPort();
    }
    void TearDown() override {
        _killing.reset();
        ProxyManagerFixture::TearDown();
    }

    // The client dies at the first networksetup run that matches, during the operation: what the
    // dead process would still have done is not on the disk, and the next process starts afresh.
    template<typename T>
    void killedAt(bool (*matches)(const QStringList &), bool afterTheRun, QCoro::Task<T> operation) {
        std::optional<QByteArray> atKill;
        _killing->armAt(matches, afterTheRun, [&atKill] {
            QFile file(ProxyManager::recordPath());
            atKill = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        });
        waitForTask(std::move(operation));
        _killing->disarm();
        ASSERT_TRUE(_killing->killed()) << "no run matched";
        _recordAtKill = *atKill;
        QFile::remove(ProxyManager::recordPath());
        if (!atKill->isEmpty()) {
            QFile file(ProxyManager::recordPath());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            file.write(*atKill);
        }
        _killing->revive();
        ProxyManager::resetForTests();
    }

    void play(const Step &step) {
        ProxyManager &manager = ProxyManager::getInstance();
        switch (step.kind) {
        case Step::set:
            ASSERT_TRUE(waitForTask(manager.setSystemProxy(_port, _port))) << errors().toStdString();
            break;
        case Step::stop:
            ASSERT_TRUE(waitForTask(manager.clearSystemProxy())) << errors().toStdString();
            break;
        case Step::clearRefused: {
            QStringList lines;
            for (const QStringList &run : step.runs)
                lines << run;
            writeStateFile(QStringLiteral("error-status-0"), lines);
            EXPECT_FALSE(waitForTask(manager.clearSystemProxy()));
            writeStateFile(QStringLiteral("error-status-0"), {});
            break;
        }
        case Step::clearFailsWifi:
            writeStateFile(QStringLiteral("failing"), {kWifi});
            EXPECT_FALSE(waitForTask(manager.clearSystemProxy()));
            writeStateFile(QStringLiteral("failing"), {});
            break;
        case Step::killedInSet:
            killedAt(isFirstWrite, false, manager.setSystemProxy(_port, _port));
            break;
        case Step::killedInClear:
            killedAt(isHalfWaySwitchOff, false, manager.clearSystemProxy());
            break;
        case Step::byHand:
            for (const QStringList &arguments : step.runs)
                tool(arguments);
            break;
        case Step::nextStart:
            ProxyManager::resetForTests();
            ASSERT_TRUE(waitForTask(ProxyManager::getInstance().restoreLeftBehind())) << errors().toStdString();
            break;
        case Step::nextStartFailsWifi:
            ProxyManager::resetForTests();
            writeStateFile(QStringLiteral("failing"), {kWifi});
            EXPECT_FALSE(waitForTask(ProxyManager::getInstance().restoreLeftBehind()));
            writeStateFile(QStringLiteral("failing"), {});
            break;
        }
    }

    std::optional<KillingCommandRunner> _killing;
    int _port = 0;
    QByteArray _recordAtKill;
};

class GiveBackIntentRowTest : public GiveBackIntentTest, public ::testing::WithParamInterface<IntentRow> {};

TEST_P(GiveBackIntentRowTest, EachProxyEndsAsTheUsersLatestChoice) {
    const IntentRow &row = GetParam();
    for (const Step &step : row.steps) {
        ASSERT_NO_FATAL_FAILURE(play(step));
    }
    const ServiceState wifi = stateOf(kWifi);
    EXPECT_EQ(brief(wifi.web), row.web);
    EXPECT_EQ(brief(wifi.secureWeb), row.secureWeb);
    EXPECT_EQ(brief(wifi.socks), row.socksNeverSet ? QStringLiteral("off :0") : QStringLiteral("off 127.0.0.1:") + QString::number(_port));
    EXPECT_EQ(wifi.bypass, QStringLiteral("intranet.example\n*.corp"));
    EXPECT_FALSE(QFile::exists(ProxyManager::recordPath())) << "everything was given back";
}

INSTANTIATE_TEST_SUITE_P(Orders, GiveBackIntentRowTest, ::testing::ValuesIn(kIntentRows),
                         [](const auto &info) { return std::string(info.param.name); });

// What a kill right before the give-back's first run leaves on the disk: the record of what the
// services held before, and the give-backs begun, each with the state its proxy is to end in.
TEST_F(GiveBackIntentTest, TheRecordHoldsTheGiveBackBeforeItsFirstRun) {
    ASSERT_NO_FATAL_FAILURE(play({Step::set}));
    ASSERT_NO_FATAL_FAILURE(play({Step::byHand, {kWebSwitchedOff}}));
    const auto firstServerRun = [](const QStringList &arguments) {
        return arguments.first() == QStringLiteral("-setwebproxy") && arguments.value(1) == kWifi;
    };
    ASSERT_NO_FATAL_FAILURE(killedAt(+firstServerRun, false, ProxyManager::getInstance().clearSystemProxy()));
    const QString port = QString::number(_port);
    EXPECT_EQ(QString::fromUtf8(_recordAtKill).toStdString(),
              (QStringLiteral(R"({"ports":[%1],"services":[)"
                              R"({"name":"Wi-Fi","device":"en0","web":{"enabled":true,"server":"10.0.0.1","port":3128,"authenticated":false},)"
                              R"("secure-web":{"enabled":false,"server":"10.0.0.2","port":8080,"authenticated":false},)"
                              R"("socks":{"enabled":false,"server":"","port":0,"authenticated":false},)"
                              R"("bypass":["intranet.example","*.corp"],)"
                              R"("give-back":{"web":{"enabled":false,"server":"10.0.0.1","port":3128},)"
                              R"("secure-web":{"enabled":false,"server":"10.0.0.2","port":8080}}},)"
                              R"({"name":"USB 10/100/1000 LAN","device":"en7","web":{"enabled":false,"server":"","port":0,"authenticated":false},)"
                              R"("secure-web":{"enabled":false,"server":"","port":0,"authenticated":false},)"
                              R"("socks":{"enabled":false,"server":"","port":0,"authenticated":false},)"
                              R"("bypass":["*.local","169.254/16"]}]})")
                   .arg(port))
                  .toStdString());
    // Nothing of Wi-Fi was written yet: the next start still finds every proxy at the client, and
    // gives back the user's latest choice.
    ASSERT_NO_FATAL_FAILURE(play({Step::nextStart}));
    EXPECT_EQ(brief(stateOf(kWifi).web), kWebOff);
    EXPECT_EQ(brief(stateOf(kWifi).secureWeb), kUsersSecureWeb);
    EXPECT_FALSE(QFile::exists(ProxyManager::recordPath()));
}

namespace {

// Runs every run for real, and reports those that match as cut off at their time-out, whether or
// not they were let through first: a run that committed its change just before it was stopped,
// or one that never got to.
class CuttingOffCommandRunner final : public CommandRunner {
public:
    using Matches = std::function<bool(const QStringList &)>;
    CuttingOffCommandRunner(CommandRunner &real, Matches committed, Matches notCommitted)
        : _real(real), _previous(&CommandRunner::instance()), _committed(std::move(committed)),
          _notCommitted(std::move(notCommitted)) {
        CommandRunner::setInstance(this);
    }
    ~CuttingOffCommandRunner() override { CommandRunner::setInstance(_previous); }

    QCoro::Task<CommandResult> run(CommandSpec spec) override {
        CommandResult cutOff;
        cutOff.timedOut = true;
        if (_notCommitted(spec.arguments))
            co_return cutOff;
        const bool committed = _committed(spec.arguments);
        CommandResult result = co_await _real.run(std::move(spec));
        co_return committed ? cutOff : result;
    }

private:
    CommandRunner &_real;
    CommandRunner *_previous;
    Matches _committed, _notCommitted;
};

} // namespace

// The tool's time-out leaves a run's outcome unknown: a server run cut off may have turned the
// proxy on at the user's server, so its give-back stays begun and the next clear finishes it.
TEST_F(GiveBackIntentTest, AServerRunCutOffAtItsTimeOutKeepsTheGiveBackBegun) {
    ASSERT_NO_FATAL_FAILURE(play({Step::set}));
    ASSERT_NO_FATAL_FAILURE(play({Step::byHand, {kWebSwitchedOff}}));
    {
        const auto webServerRun = [](const QStringList &arguments) {
            return arguments.first() == QStringLiteral("-setwebproxy") && arguments.value(1) == kWifi;
        };
        const auto webSwitchOff = [](const QStringList &arguments) {
            return arguments.first() == QStringLiteral("-setwebproxystate") && arguments.value(1) == kWifi;
        };
        CuttingOffCommandRunner cuttingOff(CommandRunner::instance(), webServerRun, webSwitchOff);
        EXPECT_FALSE(waitForTask(ProxyManager::getInstance().clearSystemProxy()));
    }
    ASSERT_EQ(brief(stateOf(kWifi).web), kUsersWeb) << "the server run went through before its time was up";
    ASSERT_NO_FATAL_FAILURE(play({Step::stop}));
    EXPECT_EQ(brief(stateOf(kWifi).web), kWebOff);
    EXPECT_FALSE(QFile::exists(ProxyManager::recordPath()));
}

// A record written before give-backs were recorded has none begun; one whose give-backs are not an
// object is not one the client wrote, and cannot be read.
TEST_F(GiveBackIntentTest, AGiveBackOfTheWrongTypeMakesTheRecordUnreadable) {
    const QString entry = QStringLiteral(R"({"ports":[7890],"services":[{"name":"Wi-Fi",)"
                                         R"("web":{"enabled":true,"server":"10.0.0.1","port":3128},)"
                                         R"("secure-web":{"enabled":false,"server":"","port":0},)"
                                         R"("socks":{"enabled":false,"server":"","port":0},"bypass":[]%1}]})");
    QDir().mkpath(QFileInfo(ProxyManager::recordPath()).absolutePath());
    for (const QString &giveBack : {QString(), QStringLiteral(R"(,"give-back":[])")}) {
        QFile file(ProxyManager::recordPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(entry.arg(giveBack).toUtf8());
        file.close();
        ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QString error;
        QString distrusted;
        const std::optional<ProxyRecord> record = ProxyRecord::load(ProxyManager::recordPath(), &error, &distrusted);
        if (giveBack.isEmpty()) {
            ASSERT_TRUE(record && record->find(kWifi)) << error.toStdString();
            EXPECT_TRUE(record->find(kWifi)->begun.empty());
        } else {
            EXPECT_FALSE(record) << "a list of give-backs was read";
            EXPECT_FALSE(error.isEmpty());
        }
    }
}

// A give-back that cannot be recorded ahead is not begun: the service stays the client's, named as
// not given back, until a clear can record it.
TEST_F(GiveBackIntentTest, AGiveBackThatCannotBeRecordedIsNotBegun) {
    ASSERT_NO_FATAL_FAILURE(play({Step::set}));
    ASSERT_NO_FATAL_FAILURE(play({Step::byHand, {kWebSwitchedOff}}));
    // A folder where the record's file was: no file can replace it.
    const QString path = ProxyManager::recordPath();
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir().mkpath(path));
    const qsizetype before = journal().size();
    auto uncleared = std::make_shared<QStringList>();
    const bool cleared = waitForTask(ProxyManager::getInstance().clearSystemProxy(uncleared));
    ASSERT_TRUE(QDir().rmdir(path));
    EXPECT_FALSE(cleared);
    EXPECT_EQ(*uncleared, QStringList{kWifi});
    for (const QStringList &call : journal().mid(before))
        EXPECT_FALSE(call.contains(kWifi) && call.first().startsWith(QStringLiteral("-set"))) << call.join(' ').toStdString();
    EXPECT_TRUE(warnings().contains(QStringLiteral("系统代理记录无法写入，暂不还原网络服务: Wi-Fi"))) << warnings().toStdString();

    ASSERT_NO_FATAL_FAILURE(play({Step::stop}));
    EXPECT_EQ(brief(stateOf(kWifi).web), kWebOff);
    EXPECT_EQ(brief(stateOf(kWifi).secureWeb), kUsersSecureWeb);
}

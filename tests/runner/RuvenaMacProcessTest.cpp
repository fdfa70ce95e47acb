#include "support/EventWait.h"
#include "support/HostProcess.h"

#include "DriverClient.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <unistd.h>

namespace {

const QString kEntry = QStringLiteral("entry");
const QString kShouldTerminate = QStringLiteral("window_ext shouldTerminate null");

QString windowEvent(const char *name) {
    return QStringLiteral("window_manager onEvent {\"eventName\":\"%1\"}").arg(QString::fromLatin1(name));
}

bool catches(qint64 pid, int signalNumber) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signalNumber - 1)) & 1;
    return false;
}

class RuvenaMacProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(_sandbox.busAddress().isEmpty()) << "no private session bus"; }

    // A copy started and running the App.
    std::unique_ptr<HostProcess> started(const QString &name) {
        auto host = _sandbox.process(name);
        host->start();
        EXPECT_TRUE(host->waitForLine(kEntry)) << host->errorText().toStdString();
        return host;
    }
    static bool answered(const QJsonObject &reply, const QJsonValue &result = QJsonValue::Null) {
        return reply.value(QStringLiteral("kind")) == QStringLiteral("success") &&
               reply.value(QStringLiteral("result")) == result;
    }

    HostSandbox _sandbox;
};

TEST_F(RuvenaMacProcessTest, ASecondCopyBringsTheFirstToTheFrontAndLeavesWithoutStartingTheApp) {
    auto first = started(QStringLiteral("first"));
    // Alone, the first copy hears no answer to its own announcement and stays.
    waitUntil([] { return false; }, 3500);
    ASSERT_TRUE(first->isRunning());
    ASSERT_TRUE(answered(first->call(QStringLiteral("window_manager"), QStringLiteral("show"))));
    ASSERT_TRUE(answered(first->act(QStringLiteral("focusElsewhere"))));
    ASSERT_TRUE(first->waitForLine(windowEvent("blur")));
    ASSERT_TRUE(answered(first->call(QStringLiteral("window_manager"), QStringLiteral("minimize"))));
    ASSERT_TRUE(answered(first->call(QStringLiteral("window_manager"), QStringLiteral("isMinimized")), true));
    const int focusedBefore = first->count(windowEvent("focus"));

    auto second = _sandbox.process(QStringLiteral("second"));
    second->start();
    EXPECT_EQ(second->waitForExit(4000), 0);
    EXPECT_FALSE(second->lines().contains(kEntry)) << second->lines().join('\n').toStdString();
    EXPECT_TRUE(second->errorText().contains(QStringLiteral("already running")));
    EXPECT_FALSE(second->errorText().contains(QStringLiteral("did not answer"))) << second->errorText().toStdString();

    EXPECT_TRUE(first->waitForLine(windowEvent("restore")));
    EXPECT_TRUE(waitUntil([&] { return first->count(windowEvent("focus")) > focusedBefore; }));
    EXPECT_TRUE(answered(first->call(QStringLiteral("window_manager"), QStringLiteral("isVisible")), true));
    EXPECT_TRUE(answered(first->call(QStringLiteral("window_manager"), QStringLiteral("isMinimized")), false));
    EXPECT_TRUE(first->isRunning());
    EXPECT_EQ(first->count(kShouldTerminate), 0);
}

TEST_F(RuvenaMacProcessTest, ClosingTheWindowTellsTheAppOfTheCloseThenAsksItToQuit) {
    auto host = started(QStringLiteral("host"));
    ASSERT_TRUE(answered(host->call(QStringLiteral("window_manager"), QStringLiteral("show"))));
    ASSERT_TRUE(answered(host->act(QStringLiteral("closeWindow"))));
    EXPECT_EQ(host->waitForExit(10000), 0);
    const QStringList lines = host->lines();
    EXPECT_EQ(lines.count(windowEvent("close")), 1);
    EXPECT_EQ(lines.count(kShouldTerminate), 1);
    EXPECT_LT(lines.indexOf(windowEvent("close")), lines.indexOf(kShouldTerminate));
}

TEST_F(RuvenaMacProcessTest, TerminationSignalsAreHandedToTheApp) {
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        auto host = started(QStringLiteral("host"));
        ::kill(pid_t(host->pid()), signalNumber);
        EXPECT_EQ(host->waitForExit(10000), 0);
        EXPECT_EQ(host->count(kShouldTerminate), 1);
    }
}

TEST_F(RuvenaMacProcessTest, ASignalDuringStartUpIsHandedOverOnceTheAppListens) {
    auto host = _sandbox.process(QStringLiteral("host"));
    host->start();
    // The first moment the host can hear it: its handler is in place, the App may not be.
    ASSERT_TRUE(waitUntil([&] { return catches(host->pid(), SIGTERM); }, 10000, 0));
    ::kill(pid_t(host->pid()), SIGTERM);
    EXPECT_EQ(host->waitForExit(10000), 0) << host->errorText().toStdString();
    EXPECT_EQ(host->count(kShouldTerminate), 1);
}

TEST_F(RuvenaMacProcessTest, TerminateAppFromAnotherProcessIsHandedToTheApp) {
    auto host = started(QStringLiteral("host"));
    ASSERT_EQ(_sandbox.postSignal(QStringLiteral("terminateApp")), 0);
    EXPECT_EQ(host->waitForExit(10000), 0);
    EXPECT_EQ(host->count(kShouldTerminate), 1);
}

TEST_F(RuvenaMacProcessTest, WithoutASessionBusItRunsAndSaysSo) {
    _sandbox.setEnvironment(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                            QStringLiteral("unix:path=") + QDir(_sandbox.root()).filePath(QStringLiteral("no-bus")));
    auto host = started(QStringLiteral("host"));
    EXPECT_TRUE(host->errorText().contains(QStringLiteral("no session bus"))) << host->errorText().toStdString();
    EXPECT_TRUE(answered(host->call(QStringLiteral("window_manager"), QStringLiteral("isVisible")), false));
    ::kill(pid_t(host->pid()), SIGTERM);
    EXPECT_EQ(host->waitForExit(10000), 0);
}

TEST_F(RuvenaMacProcessTest, WithoutAnAppToStartItEndsWithTheReason) {
    const QString app = QDir(_sandbox.binDir()).filePath(QStringLiteral("libApp.so"));
    const struct {
        const char *what;
        QString library;
    } cases[] = {
        {"no library", QString()},
        {"a library without the entry point", QStringLiteral(RUVENA_BINARY_DIR "/hostkit_aux/libhostkit_aux.so")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(app);
        if (!c.library.isEmpty())
            ASSERT_TRUE(QFile::copy(c.library, app));
        auto host = _sandbox.process(QStringLiteral("host"));
        host->start();
        EXPECT_EQ(host->waitForExit(10000), 1);
        EXPECT_TRUE(host->errorText().contains(app)) << host->errorText().toStdString();
        EXPECT_FALSE(host->lines().contains(kEntry));
    }
}

} // namespace

namespace {

qint64 pidIn(const QString &pidFile) {
    QFile file(pidFile);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

bool alive(qint64 pid) {
    return pid > 0 && QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

QStringList entries(const QString &dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

TEST_F(RuvenaMacProcessTest, WithTheRealAppASecondCopyLeavesTheFirstCopysCoreAlone) {
    _sandbox.useRealApp();
    // A build pointed at the macOS tool stand-ins records every networksetup call here.
    const QString journal = QDir(_sandbox.root()).filePath(QStringLiteral("journal"));
    QDir().mkpath(journal);
    _sandbox.setEnvironment(QStringLiteral("MACOS_STANDIN_JOURNAL"), journal);
    const QString pidFile = QDir(_sandbox.root()).filePath(QStringLiteral("tmp/pelko/pid/libclash-helper.pid"));

    auto first = _sandbox.process(QStringLiteral("first"));
    first->start();
    ASSERT_TRUE(waitUntil([&] { return alive(pidIn(pidFile)); }, 60000)) << first->errorText().toStdString();
    const qint64 core = pidIn(pidFile);
    const QDateTime written = QFileInfo(pidFile).lastModified();
    const QStringList journalBefore = entries(journal);

    auto second = _sandbox.process(QStringLiteral("second"));
    second->start();
    EXPECT_EQ(second->waitForExit(4000), 0) << second->errorText().toStdString();
    EXPECT_FALSE(second->errorText().contains(QStringLiteral("did not answer"))) << second->errorText().toStdString();

    EXPECT_TRUE(first->isRunning());
    EXPECT_TRUE(alive(core));
    EXPECT_EQ(pidIn(pidFile), core);
    EXPECT_EQ(QFileInfo(pidFile).lastModified(), written);
    EXPECT_EQ(entries(journal), journalBefore);

    // The first copy still quits through the App, which stops its core.
    ::kill(pid_t(first->pid()), SIGTERM);
    EXPECT_EQ(first->waitForExit(60000), 0) << first->errorText().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !alive(core); }, 15000));
}

} // namespace

namespace {

// Ends a copy with SIGTERM, as the system would, if it still runs (a process that has ended has
// no pid: a kill of pid 0 would reach the whole process group, the test's own included).
void stop(HostProcess &host) {
    if (!host.isRunning())
        return;
    ::kill(pid_t(host.pid()), SIGTERM);
    EXPECT_EQ(host.waitForExit(60000), 0);
}

// The host's lock stays with the host: a child that outlives a killed host (the core may) holds
// no copy of it, so the next copy starts.
TEST_F(RuvenaMacProcessTest, AChildThatOutlivesAKilledHostDoesNotKeepTheLock) {
    auto first = started(QStringLiteral("first"));
    ASSERT_TRUE(answered(first->act(QStringLiteral("spawnChild"))));
    qint64 child = 0;
    ASSERT_TRUE(waitUntil([&] {
        for (const QString &line : first->lines())
            if (line.startsWith(QStringLiteral("child ")))
                child = line.mid(6).toLongLong();
        return child > 0;
    }));
    ASSERT_TRUE(first->isRunning());
    ::kill(pid_t(first->pid()), SIGKILL);
    first->waitForExit(10000);
    ASSERT_FALSE(first->isRunning());
    EXPECT_TRUE(alive(child));

    auto second = _sandbox.process(QStringLiteral("second"));
    second->start();
    EXPECT_TRUE(second->waitForLine(kEntry)) << second->errorText().toStdString();
    EXPECT_FALSE(second->errorText().contains(QStringLiteral("already running"))) << second->errorText().toStdString();
    ::kill(pid_t(child), SIGKILL);
    stop(*second);
}

// The real App driven as a user would, through the UI driver preloaded into the host.
class DrivenHost {
public:
    DrivenHost(HostSandbox &sandbox, const QString &name) {
        _socket = QDir(sandbox.environment().value(QStringLiteral("XDG_RUNTIME_DIR"))).filePath(name + QStringLiteral("-driver.sock"));
        sandbox.setEnvironment(QStringLiteral("LD_PRELOAD"),
                               QStringLiteral(RUVENA_BINARY_DIR "/tools/ui-driver/libruvena-ui-driver.so"));
        sandbox.setEnvironment(QStringLiteral("RUVENA_UI_DRIVER_SOCKET"), _socket);
        process = sandbox.process(name);
        sandbox.setEnvironment(QStringLiteral("LD_PRELOAD"), QString());
        sandbox.setEnvironment(QStringLiteral("RUVENA_UI_DRIVER_SOCKET"), QString());
    }
    bool start() {
        process->start();
        return driver.connect(_socket.toStdString(), 30000);
    }
    // The client's window once it is shown: its frame and its screen's free area.
    std::optional<DriverClient::Json> shownWindow() {
        std::optional<DriverClient::Json> shown;
        waitUntil(
            [&] {
                const DriverClient::Json answer = driver.send({{"cmd", "windows"}});
                for (const auto &window : answer.value("windows", DriverClient::Json::array()))
                    if (window.value("visible", false) && window.value("class", std::string()) == "MainWindow")
                        shown = window;
                return shown.has_value();
            },
            60000);
        return shown;
    }

    std::unique_ptr<HostProcess> process;
    DriverClient driver;

private:
    QString _socket;
};

QRect box(const DriverClient::Json &json) {
    return {json.value("x", 0), json.value("y", 0), json.value("w", 0), json.value("h", 0)};
}

TEST_F(RuvenaMacProcessTest, OnAShortScreenTheWholeWindowStaysOnIt) {
    _sandbox.useRealApp();
    const QString screens = QDir(_sandbox.root()).filePath(QStringLiteral("screens.json"));
    QFile file(screens);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"screens": [{"name": "laptop", "x": 0, "y": 0, "width": 1366, "height": 768, "logicalDpi": 96, "dpr": 1}]})");
    file.close();
    _sandbox.setEnvironment(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + screens);
    DrivenHost host(_sandbox, QStringLiteral("host"));
    ASSERT_TRUE(host.start()) << host.process->errorText().toStdString();
    const auto window = host.shownWindow();
    ASSERT_TRUE(window) << host.process->errorText().toStdString();
    const QRect frame = box((*window)["frame"]);
    const QRect available = box((*window)["available"]);
    EXPECT_EQ(available.height(), 768);
    EXPECT_TRUE(available.contains(frame)) << (*window).dump();
    EXPECT_EQ(frame.width() - 4, 500);
    EXPECT_GT(frame.height(), 700);
    stop(*host.process);
}

// A copy started while the running one quits is not told that a client runs: it waits for the
// quitting copy to end, then starts. The App stand-in plays a quit that has begun: it tells the
// host ("terminating", as the App does on every way out) and ends when the test says so.
TEST_F(RuvenaMacProcessTest, ACopyStartedDuringAQuitStartsOnceTheQuittingCopyHasEnded) {
    auto first = started(QStringLiteral("first"));
    ASSERT_TRUE(answered(first->call(QStringLiteral("window_ext"), QStringLiteral("terminating"))));

    auto second = _sandbox.process(QStringLiteral("second"));
    second->start();
    const QString notAnswering = QStringLiteral("another copy started while this one quits");
    waitUntil([&] { return first->errorText().contains(notAnswering) || !second->isRunning(); }, 30000);
    EXPECT_TRUE(first->errorText().contains(notAnswering)) << first->errorText().toStdString();
    EXPECT_TRUE(second->isRunning()) << second->errorText().toStdString();
    EXPECT_FALSE(second->lines().contains(kEntry)) << "started while the first copy still ran";

    ASSERT_TRUE(answered(first->act(QStringLiteral("exit"))));
    EXPECT_EQ(first->waitForExit(10000), 0);
    EXPECT_TRUE(second->waitForLine(kEntry, 30000)) << second->errorText().toStdString();
    EXPECT_TRUE(second->errorText().contains(QStringLiteral("the other copy has ended; starting")))
        << second->errorText().toStdString();
    stop(*second);
}

} // namespace

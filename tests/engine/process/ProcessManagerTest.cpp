#include "engine/process/ProcessManager.h"
#include "foundation/AppLogger.h"
#include "foundation/PathManager.h"
#include "foundation/SystemTools.h"
#include "support/EventWait.h"
#include "support/LogInspection.h"
#include "support/RecordingCommandRunner.h"
#include "support/StandinJournal.h"
#include "support/TestEnvironment.h"
#include "support/VirtualClock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;

class ProcessManagerTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        PathManager::getInstance().initialize();
        QDir().mkpath(processes().pidDirectory());
    }
    void TearDown() override {
        ProcessManager::resetForTests();
        TestEnvironment::TearDown();
    }

    static ProcessManager &processes() { return ProcessManager::getInstance(); }

    static void writePidFile(const QByteArray &content) {
        QFile file(processes().pidFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

};

struct PidCase {
    const char *name;
    QByteArray content;
    std::optional<qint64> pid;
};

class ProcessManagerPidFileTest : public ProcessManagerTest, public ::testing::WithParamInterface<PidCase> {};

TEST_P(ProcessManagerPidFileTest, TrustsOnlyAPlainNumberAboveOne) {
    writePidFile(GetParam().content);
    EXPECT_EQ(processes().getPidFromFile(), GetParam().pid);
}

INSTANTIATE_TEST_SUITE_P(Contents, ProcessManagerPidFileTest,
                         ::testing::Values(PidCase{"Plain", "4242", 4242}, PidCase{"Padded", "  4242 \n", 4242},
                                           PidCase{"Letters", "abc", std::nullopt},
                                           PidCase{"Mixed", "12a", std::nullopt},
                                           PidCase{"Negative", "-5", std::nullopt},
                                           PidCase{"Init", "1", std::nullopt}, PidCase{"Zero", "0", std::nullopt},
                                           PidCase{"Empty", "", std::nullopt},
                                           PidCase{"Own", QByteArray::number(::getpid()), std::nullopt}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ProcessManagerTest, GarbageIsKeptButAStalePidFileIsCleared) {
    writePidFile("abc");
    auto garbage = processes().isRunning();
    EXPECT_FALSE(awaitTask(garbage));
    EXPECT_TRUE(QFileInfo::exists(processes().pidFilePath()));

    // A live process that is not our core (a recycled pid) does not count as the core.
    QProcess other;
    other.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(other.waitForStarted());
    writePidFile(QByteArray::number(other.processId()));
    auto foreign = processes().isRunning();
    EXPECT_FALSE(awaitTask(foreign));
    EXPECT_FALSE(QFileInfo::exists(processes().pidFilePath()));
    EXPECT_EQ(other.state(), QProcess::Running) << "nobody else's process is touched";
    other.kill();
    other.waitForFinished();
}

TEST_F(ProcessManagerTest, PidFileIsPrivateAndReplacesAPlantedLink) {
    const QString victim = QDir(rootDir()).filePath(QStringLiteral("victim"));
    QFile(victim).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(victim, processes().pidFilePath()));

    auto started = processes().start({QStringLiteral("30")}, QStringLiteral("/bin/sleep"), {});
    const Json result = awaitTask(started);
    ASSERT_TRUE(result.value("success", false)) << result.dump();
    EXPECT_EQ(TestEnvironment::readText(victim), QString());
    EXPECT_FALSE(QFileInfo(processes().pidFilePath()).isSymLink());
    EXPECT_EQ(readText(processes().pidFilePath()), QString::number(result["pid"].get<qint64>()));
    EXPECT_EQ(unixMode(processes().pidFilePath()), 0600);
    EXPECT_EQ(unixMode(processes().pidDirectory()), 0700);

    auto second = processes().start({QStringLiteral("30")}, QStringLiteral("/bin/sleep"), {});
    EXPECT_EQ(awaitTask(second).dump(), R"({"success":false,"error":"进程已经在运行"})");

    auto stopped = processes().stop();
    EXPECT_EQ(awaitTask(stopped).dump(), R"({"success":true,"exitCode":-15})");
    EXPECT_FALSE(QFileInfo::exists(processes().pidFilePath()));
}

TEST_F(ProcessManagerTest, AChildIgnoringTerminationIsKilledAfterFiveSeconds) {
    VirtualClock clock;
    VirtualClock::Scope scope(clock);
    int exitCode = 0;
    auto started = processes().start({QStringLiteral("-c"), QStringLiteral("trap '' TERM; echo ready; while :; do sleep 1; done")},
                                     QStringLiteral("/bin/sh"), [&](int code) { exitCode = code; });
    ASSERT_TRUE(awaitTask(started).value("success", false));
    ASSERT_TRUE(waitUntil([&] { return appLogged(QStringLiteral("[STDOUT] ready")); })) << "the trap is in place";
    const qint64 pid = processes().childPid();

    auto stopped = processes().stop();
    waitUntil([] { return false; }, 200);
    EXPECT_FALSE(stopped.isReady()) << "SIGTERM alone must not end it";
    clock.advance(4999);
    EXPECT_FALSE(stopped.isReady());
    clock.advance(1);
    EXPECT_EQ(awaitTask(stopped).dump(), R"({"success":true,"exitCode":-1})");
    EXPECT_TRUE(appLogged(QStringLiteral("进程 libclash-helper 停止超时，强制终止")));
    EXPECT_TRUE(waitUntil([&] { return exitCode == -9; }));
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
}

// The start is awaited, not waited for: the window keeps drawing while the child comes up, and
// a second start meanwhile is refused as if the first child already ran.
TEST_F(ProcessManagerTest, AStartReturnsToTheEventLoopUntilTheChildHasStarted) {
    auto started = processes().start({QStringLiteral("30")}, QStringLiteral("/bin/sleep"), {});
    EXPECT_FALSE(started.isReady());
    auto second = processes().start({QStringLiteral("30")}, QStringLiteral("/bin/sleep"), {});
    EXPECT_EQ(awaitTask(second).value("error", ""), "进程已经在运行");
    const Json result = awaitTask(started);
    ASSERT_TRUE(result.value("success", false));
    EXPECT_EQ(processes().childPid(), result.value("pid", 0));
    EXPECT_EQ(processes().getPidFromFile(), result.value("pid", 0));
}

TEST_F(ProcessManagerTest, StopWithNothingRunning) {
    auto stopped = processes().stop();
    EXPECT_EQ(awaitTask(stopped).dump(), R"({"success":false,"error":"进程未在运行"})");
}

TEST_F(ProcessManagerTest, ExitIsReportedWithItsCodeAndAnUnstartableProgramFails) {
    int code = 12345;
    auto started = processes().start({QStringLiteral("-c"), QStringLiteral("echo one; sleep 0.05; echo two; exit 7")},
                                     QStringLiteral("/bin/sh"), [&](int exitCode) { code = exitCode; });
    ASSERT_TRUE(awaitTask(started).value("success", false));
    EXPECT_TRUE(waitUntil([&] { return code == 7; }));
    EXPECT_TRUE(appLogged(QStringLiteral("[libclash-helper] [STDOUT] one")));
    EXPECT_TRUE(appLogged(QStringLiteral("[libclash-helper] [STDOUT] two")));
    EXPECT_FALSE(QFileInfo::exists(processes().pidFilePath()));

    auto missing = processes().start({}, QDir(rootDir()).filePath(QStringLiteral("missing")), {});
    const Json failed = awaitTask(missing);
    EXPECT_FALSE(failed.value("success", true));
    EXPECT_TRUE(QString::fromStdString(failed.value("error", "")).startsWith(QStringLiteral("启动进程失败: ")));
}

TEST_F(ProcessManagerTest, KillByNameMatchesTheExactNameOfOurUserOnly) {
    RecordingCommandRunner commands([](const CommandSpec &) { return RecordingCommandRunner::exited(1); });
    writePidFile("4242");
    auto killed = processes().killByName();
    EXPECT_EQ(awaitTask(killed).dump(), R"({"success":false,"message":"找不到进程或杀死失败"})");
    ASSERT_EQ(commands.calls().size(), 2u);
    const QString uid = QString::number(::geteuid());
    EXPECT_EQ(commands.calls()[0].arguments,
              QStringList({QStringLiteral("-9"), QStringLiteral("-x"), QStringLiteral("-U"), uid, QStringLiteral("libclash-helper")}));
    EXPECT_EQ(commands.calls()[1].arguments,
              QStringList({QStringLiteral("-x"), QStringLiteral("-U"), uid, QStringLiteral("libclash-helper")}));
    for (const auto &call : commands.calls())
        EXPECT_FALSE(call.arguments.contains(QStringLiteral("-f")));
    EXPECT_FALSE(QFileInfo::exists(processes().pidFilePath()));
}

// Processes found by name are killed: by pkill at once, or else one by one from pgrep's list.
// Scripted, not real: a real pkill here would hit other runs' cores on this machine.
TEST_F(ProcessManagerTest, KillByNameKillsWhatItFinds) {
    for (const bool pkillFinds : {true, false}) {
        RecordingCommandRunner commands([&](const CommandSpec &spec) {
            if (spec.program == SystemTools::instance().pkill)
                return RecordingCommandRunner::exited(pkillFinds ? 0 : 1);
            if (spec.program == SystemTools::instance().pgrep)
                return RecordingCommandRunner::exited(0, "4242\n4343\n");
            return RecordingCommandRunner::exited(0);
        });
        writePidFile("4242");
        auto killed = processes().killByName();
        EXPECT_EQ(awaitTask(killed).dump(), R"({"success":true,"message":"进程已杀死"})");
        QList<QStringList> kills;
        for (const auto &call : commands.calls())
            if (call.program == SystemTools::instance().kill)
                kills << call.arguments;
        if (pkillFinds)
            EXPECT_TRUE(kills.isEmpty());
        else
            EXPECT_EQ(kills, (QList<QStringList>{{QStringLiteral("-9"), QStringLiteral("4242")},
                                                 {QStringLiteral("-9"), QStringLiteral("4343")}}));
        EXPECT_FALSE(QFileInfo::exists(processes().pidFilePath()));
    }
}

// A pid file that is a link, or that another user owns, may name any process: it is not
// trusted, and nothing is asked about or sent to the process it names.
TEST_F(ProcessManagerTest, AnUntrustedPidFileNamesNoProcess) {
    for (const bool link : {true, false}) {
        RecordingCommandRunner commands([](const CommandSpec &) { return RecordingCommandRunner::exited(0); });
        QFile::remove(processes().pidFilePath());
        const QString elsewhere = QDir(rootDir()).filePath(QStringLiteral("elsewhere.pid"));
        QFile file(link ? elsewhere : processes().pidFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray::number(::getppid()));
        file.close();
        if (link)
            ASSERT_TRUE(QFile::link(elsewhere, processes().pidFilePath()));
        else
            ASSERT_EQ(::chown(QFile::encodeName(processes().pidFilePath()).constData(), 65534, 65534), 0);

        EXPECT_EQ(processes().getPidFromFile(), std::nullopt);
        auto running = processes().isRunning();
        EXPECT_FALSE(awaitTask(running));
        auto stopped = processes().stop(true);
        EXPECT_FALSE(awaitTask(stopped).value("success", true));
        EXPECT_TRUE(commands.calls().empty()) << "no ps, no kill";
        EXPECT_TRUE(appLogged(QStringLiteral("从 PID 文件获取 PID 失败: PID 文件不可信")));
    }
}

TEST_F(ProcessManagerTest, RootCommandsGetThePasswordOnStandardInputOnly) {
    MacStandins standins(rootDir(), QStringLiteral("s3cret"));
    auto ok = processes().runCommand({QStringLiteral("ok")}, QStringLiteral("/bin/echo"), true, QStringLiteral("s3cret"));
    const Json success = awaitTask(ok);
    EXPECT_TRUE(success.value("success", false)) << success.dump();
    EXPECT_EQ(success.value("stdout", ""), "ok\n");

    auto wrong = processes().runCommand({QStringLiteral("ok")}, QStringLiteral("/bin/echo"), true, QStringLiteral("guess"));
    const Json failure = awaitTask(wrong, 3000);
    EXPECT_FALSE(failure.value("success", true));
    EXPECT_NE(failure.value("exitCode", 0), 0);
    EXPECT_TRUE(QString::fromStdString(failure.value("stderr", "")).contains(QStringLiteral("Sorry, try again.")));

    const auto sudo = standins.callsOf(QStringLiteral("sudo"));
    ASSERT_EQ(sudo.size(), 2u);
    // -k: the wrong one is checked although sudo still holds the right one's credentials.
    EXPECT_EQ(sudo[0].arguments,
              QStringList({QStringLiteral("-k"), QStringLiteral("-S"), QStringLiteral("/bin/echo"), QStringLiteral("ok")}));
    EXPECT_EQ(sudo[0].input, QByteArray("s3cret\n"));
    EXPECT_EQ(sudo[1].input, QByteArray("guess\n"));
    EXPECT_TRUE(sudo[0].cmdlineHits.isEmpty()) << sudo[0].cmdlineHits.join(QLatin1Char(' ')).toStdString();
    for (const auto &entry : AppLogger::getInstance().memoryLogs(LogType::app))
        EXPECT_FALSE(entry.toString().contains(QStringLiteral("s3cret")));
}

// sudo may repeat the password it read: the output handed back and the log show "***".
TEST_F(ProcessManagerTest, APasswordARootCommandRepeatsIsMasked) {
    MacStandins standins(rootDir(), QStringLiteral("s3cret"));
    qputenv("MACOS_STANDIN_SUDO_ECHO", "1");
    auto wrong = processes().runCommand({QStringLiteral("ok")}, QStringLiteral("/bin/echo"), true,
                                        QStringLiteral("guess-4711"));
    const Json failure = awaitTask(wrong, 3000);
    qunsetenv("MACOS_STANDIN_SUDO_ECHO");

    const QString output = QString::fromStdString(failure.value("stderr", ""));
    EXPECT_TRUE(output.contains(QStringLiteral("read password ***"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("guess-4711")));
    bool logged = false;
    for (const auto &entry : AppLogger::getInstance().memoryLogs(LogType::app)) {
        EXPECT_FALSE(entry.toString().contains(QStringLiteral("guess-4711"))) << entry.toString().toStdString();
        logged = logged || entry.toString().contains(QStringLiteral("read password ***"));
    }
    EXPECT_TRUE(logged);
}

} // namespace

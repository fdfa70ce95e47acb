#include "foundation/CommandRunner.h"
#include "support/EventWait.h"
#include "support/RecordingCommandRunner.h"
#include "support/VirtualClock.h"

#include <QElapsedTimer>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

TEST(ProcessCommandRunnerTest, PassesStandardInputAndArgumentsUnchanged) {
    ProcessCommandRunner runner;
    CommandSpec spec{QStringLiteral("/bin/cat"), {}, QByteArray("secret \"$HOME\" `x`\n"), 5000};
    const CommandResult result = waitForTask(runner.run(spec));
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, QByteArray("secret \"$HOME\" `x`\n"));

    // An argument with shell characters stays one argument: no shell sees it.
    const CommandResult echo = waitForTask(
        runner.run({QStringLiteral("/bin/echo"), {QStringLiteral("a b; rm -rf $HOME")}, std::nullopt, 5000}));
    EXPECT_EQ(echo.standardOutput, QByteArray("a b; rm -rf $HOME\n"));
}

TEST(ProcessCommandRunnerTest, ReportsExitStatusSignalsAndStartFailures) {
    ProcessCommandRunner runner;
    const auto exit3 = waitForTask(
        runner.run({QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2; exit 3")}, {}, 5000}));
    EXPECT_EQ(exit3.exitCode, 3);
    EXPECT_EQ(exit3.standardOutput, QByteArray("out\n"));
    EXPECT_EQ(exit3.standardError, QByteArray("err\n"));
    EXPECT_FALSE(exit3.succeeded());

    const auto killed = waitForTask(
        runner.run({QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("kill -TERM $$")}, {}, 5000}));
    EXPECT_EQ(killed.exitCode, -15);

    const auto missing = waitForTask(runner.run({QStringLiteral("/nonexistent/tool"), {}, {}, 5000}));
    EXPECT_FALSE(missing.started());
    EXPECT_FALSE(missing.succeeded());
}

TEST(ProcessCommandRunnerTest, KillsAProgramThatOutlivesItsTimeOut) {
    ProcessCommandRunner runner;
    QElapsedTimer elapsed;
    elapsed.start();
    const auto result = waitForTask(runner.run({QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, {}, 200}));
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_LT(elapsed.elapsed(), 10000);
}

TEST(RecordingCommandRunnerTest, RecordsExactArgvAndStdinAndAnswersFromTheScript) {
    RecordingCommandRunner fake([](const CommandSpec &spec) {
        return RecordingCommandRunner::exited(spec.program.endsWith(QStringLiteral("stat")) ? 0 : 1, "root:admin\n");
    });
    auto result = waitForTask(CommandRunner::instance().run(
        {QStringLiteral("/usr/bin/stat"), {QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp")}, QByteArray("pw\n"), 60000}));
    EXPECT_EQ(result.exitCode, 0);
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0].arguments, (QStringList{QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp")}));
    EXPECT_EQ(fake.calls()[0].standardInput, QByteArray("pw\n"));
    EXPECT_EQ(fake.calls()[0].timeoutMs, 60000);
}

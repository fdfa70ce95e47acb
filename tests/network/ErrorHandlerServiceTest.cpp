#include "foundation/AppLogger.h"
#include "network/ErrorDialogPresenter.h"
#include "network/ErrorHandlerService.h"
#include "support/LogInspection.h"
#include "support/RecordingErrorDialog.h"
#include "support/TestEnvironment.h"
#include "support/VirtualClock.h"

#include <stdexcept>

namespace {

class ErrorHandlerServiceTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        service.resetForTests();
        service.setDialogPresenter(&dialog);
    }
    void TearDown() override {
        service.resetForTests();
        TestEnvironment::TearDown();
    }

    static int ignoredLines() { return countLogged(LogType::app, QStringLiteral("忽略短时间内的重复错误提示")); }

    VirtualClock clock;
    VirtualClock::Scope scope{clock};
    RecordingErrorDialog dialog;
    ErrorHandlerService &service = ErrorHandlerService::instance();
};

TEST_F(ErrorHandlerServiceTest, FirstFailureQueuesTheDialogForTheNextLoopTurn) {
    service.handleHttpError(std::runtime_error("连接服务器失败"));
    EXPECT_TRUE(dialog.calls.empty()) << "shown synchronously";
    VirtualClock::drainEvents();
    ASSERT_EQ(dialog.calls.size(), 1u);
    EXPECT_EQ(dialog.calls[0].message, QStringLiteral("无法连接到服务器，请检查网络连接或稍后再试"));
    EXPECT_EQ(dialog.calls[0].title, QStringLiteral("网络连接错误"));
    EXPECT_EQ(dialog.calls[0].confirmText, QStringLiteral("知道了"));

    const auto lines = AppLogger::getInstance().memoryLogs(LogType::app);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().message, QStringLiteral("网络请求错误"));
    EXPECT_EQ(lines.front().error, QStringLiteral("连接服务器失败"));
}

struct ThrottleCase {
    const char *name;
    std::vector<qint64> gapsMs;  // between consecutive failures
    int dialogs;
};

class ErrorThrottleTest : public ErrorHandlerServiceTest, public ::testing::WithParamInterface<ThrottleCase> {};

TEST_P(ErrorThrottleTest, LetsThroughAtMostOneDialogPerInterval) {
    service.handleHttpError(std::runtime_error("x"));
    for (qint64 gap : GetParam().gapsMs) {
        clock.advance(gap);
        service.handleHttpError(std::runtime_error("x"));
    }
    VirtualClock::drainEvents();
    EXPECT_EQ(static_cast<int>(dialog.calls.size()), GetParam().dialogs);
    EXPECT_EQ(ignoredLines(), static_cast<int>(GetParam().gapsMs.size()) + 1 - GetParam().dialogs);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, ErrorThrottleTest,
    ::testing::Values(ThrottleCase{"TwoSecondsLater", {2000}, 1}, ThrottleCase{"ExactlyTheInterval", {3000}, 1},
                      ThrottleCase{"JustAfterTheInterval", {3001}, 2},
                      // Ignored calls do not move the mark: dialogs at 0, 4000 and 8000 ms.
                      ThrottleCase{"EveryTwoSeconds", {2000, 2000, 2000, 2000}, 3}),
    [](const auto &info) { return std::string(info.param.name); });

// The throttle runs on monotonic time: a wall clock set an hour back or forward changes nothing.
TEST_F(ErrorHandlerServiceTest, TheThrottleIgnoresJumpsOfTheWallClock) {
    for (const qint64 jump : {-3600000LL, 3600000LL}) {
        service.resetForTests();
        service.setDialogPresenter(&dialog);
        dialog.calls.clear();
        service.handleHttpError(std::runtime_error("x"));
        VirtualClock::drainEvents();
        clock.jumpWallClock(jump);
        clock.advance(1000);
        service.handleHttpError(std::runtime_error("x"));
        VirtualClock::drainEvents();
        EXPECT_EQ(dialog.calls.size(), 1u) << "still within the interval, jump " << jump;
        clock.advance(ErrorHandlerService::kMinIntervalMs);
        service.handleHttpError(std::runtime_error("x"));
        VirtualClock::drainEvents();
        EXPECT_EQ(dialog.calls.size(), 2u) << "the interval has passed, jump " << jump;
    }
}

} // namespace

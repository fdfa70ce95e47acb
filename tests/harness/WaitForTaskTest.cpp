#include "support/EventWait.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

QCoro::Task<int> answerAfter(bool suspend, bool fail) {
    if (suspend) {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(1ms);
        co_await timer;
    }
    if (fail)
        throw std::runtime_error("refused");
    co_return 42;
}

QCoro::Task<void> nothingAfter(bool suspend, bool fail) {
    auto value = co_await answerAfter(suspend, fail);
    static_cast<void>(value);
}

// A wait that regressed into one that never returns would hold the suite until its time-out;
// this ends the binary with a clear word long before that.
class WaitForTaskTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        QTimer::singleShot(30s, [] {
            std::fprintf(stderr, "waitForTask did not return\n");
            std::_Exit(1);
        });
    }
};

TEST_P(WaitForTaskTest, AThrowingTaskFailsTheWaitInsteadOfHangingIt) {
    const bool suspend = GetParam();
    EXPECT_THROW(waitForTask(answerAfter(suspend, true)), std::runtime_error);
    EXPECT_THROW(waitForTask(nothingAfter(suspend, true)), std::runtime_error);
}

TEST_P(WaitForTaskTest, AFinishedTaskGivesItsValue) {
    const bool suspend = GetParam();
    EXPECT_EQ(waitForTask(answerAfter(suspend, false)), 42);
    EXPECT_NO_THROW(waitForTask(nothingAfter(suspend, false)));
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterSuspending, WaitForTaskTest, ::testing::Bool());

} // namespace

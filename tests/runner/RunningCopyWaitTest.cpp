#include "runner/RunningCopyWait.h"

#include "runner/InstanceLock.h"
#include "runner/InstanceSignals.h"
#include "runner/SignalPipe.h"

#include <QDBusConnection>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <ostream>

void PrintTo(RunningCopyWait::Outcome outcome, std::ostream *os) {
    const char *names[] = {"locked", "answered", "signalled", "gaveUp"};
    *os << names[static_cast<int>(outcome)];
}

namespace {

// A copy that quits holds its lock until its process ends, which may come as late as the App's
// longest quit (a quit during start-up: the start-up settles, then the clean-up runs).
struct QuittingCopy {
    const char *name;
    // When the quitting copy ends, in the waiting copy's time; never when absent.
    std::optional<qint64> endsAfterMs;
    RunningCopyWait::Outcome expected;
};
void PrintTo(const QuittingCopy &c, std::ostream *os) {
    *os << c.name;
}

class RunningCopyWaitTest : public ::testing::TestWithParam<QuittingCopy> {
protected:
    QTemporaryDir _dir;
    QString _path = QDir(_dir.path()).filePath(QStringLiteral("instance.lock"));
    // Off the bus: no running copy anywhere can answer, so only the lock decides.
    InstanceSignals _signals{QDBusConnection(QStringLiteral("none"))};
    SignalPipe _termination{SIGUSR2};
};

// Each retry of the lock is half a second of the wait's time: the test counts the time itself
// and ends the quitting copy when its moment has come, so no real second is waited.
TEST_P(RunningCopyWaitTest, WaitsAsLongAsAQuitMayTake) {
    auto quitting = std::make_unique<InstanceLock>(_path);
    ASSERT_TRUE(quitting->tryLock());
    InstanceLock lock(_path);
    ASSERT_FALSE(lock.tryLock());

    qint64 now = 0;
    RunningCopyWait wait(_signals, _termination, lock);
    RunningCopyWait::Timings timings;
    timings.retryMs = 1;
    timings.elapsedMs = [&] {
        now += 500;
        if (GetParam().endsAfterMs && now >= *GetParam().endsAfterMs)
            quitting.reset();
        return now;
    };
    wait.setTimings(timings);

    EXPECT_EQ(wait.run(), GetParam().expected) << "after " << now << " ms";
    if (GetParam().expected == RunningCopyWait::Outcome::gaveUp)
        EXPECT_GT(now, QuitBounds::kLongestQuitMs) << "gave up while a quit could still be running";
}

INSTANTIATE_TEST_SUITE_P(
    Quits, RunningCopyWaitTest,
    ::testing::Values(QuittingCopy{"EndsAfterHalfAMinute", 30000, RunningCopyWait::Outcome::locked},
                      QuittingCopy{"EndsAfterTheLongestQuit", QuitBounds::kLongestQuitMs, RunningCopyWait::Outcome::locked},
                      QuittingCopy{"NeverEnds", std::nullopt, RunningCopyWait::Outcome::gaveUp}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

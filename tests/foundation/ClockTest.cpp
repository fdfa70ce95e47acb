#include "foundation/Clock.h"
#include "support/EventWait.h"
#include "support/VirtualClock.h"

#include <QElapsedTimer>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <vector>

TEST(VirtualClockTest, FiresTimersInDeadlineOrderWithTiesInSchedulingOrder) {
    VirtualClock clock;
    std::vector<int> fired;
    auto a = clock.schedule(300, false, [&] { fired.push_back(300); });
    auto b = clock.schedule(100, false, [&] { fired.push_back(100); });
    auto c = clock.schedule(100, false, [&] { fired.push_back(101); });
    auto d = clock.schedule(5000, false, [&] { fired.push_back(5000); });

    clock.advance(299);
    EXPECT_EQ(fired, (std::vector<int>{100, 101}));
    clock.advance(1);
    EXPECT_EQ(fired, (std::vector<int>{100, 101, 300}));
    EXPECT_EQ(clock.monotonicMs(), 300);
    EXPECT_TRUE(d->isActive());
    EXPECT_EQ(clock.requestedWaits(), (std::vector<qint64>{300, 100, 100, 5000}));
}

TEST(VirtualClockTest, CancelledAndDestroyedTimersNeverFire) {
    VirtualClock clock;
    int fired = 0;
    auto kept = clock.schedule(10, false, [&] { ++fired; });
    clock.schedule(10, false, [&] { fired += 100; }); // handle dropped at once
    kept->cancel();
    clock.advance(50);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(VirtualClockTest, PeriodicTimerFiresOncePerInterval) {
    VirtualClock clock;
    int ticks = 0;
    auto timer = clock.schedule(100, true, [&] { ++ticks; });
    clock.advance(1000);
    EXPECT_EQ(ticks, 10);
    timer.reset();
    clock.advance(1000);
    EXPECT_EQ(ticks, 10);
}

TEST(VirtualClockTest, SleepingCoroutinesWakeInVirtualTimeAndChainWithinOneAdvance) {
    VirtualClock clock;
    VirtualClock::Scope scope(clock);
    std::vector<qint64> wokeAt;
    auto body = [&]() -> QCoro::Task<void> {
        co_await Clock::instance().sleep(120000);
        wokeAt.push_back(clock.monotonicMs());
        co_await Clock::instance().sleep(30000);
        wokeAt.push_back(clock.monotonicMs());
    };
    auto task = body();
    clock.advance(119999);
    EXPECT_TRUE(wokeAt.empty());
    clock.advance(40000);
    EXPECT_EQ(wokeAt, (std::vector<qint64>{120000, 150000}));
    EXPECT_EQ(clock.requestedWaits(), (std::vector<qint64>{120000, 30000}));
}

TEST(VirtualClockTest, WallTimeFollowsVirtualTime) {
    VirtualClock clock(QDateTime(QDate(2025, 3, 1), QTime(23, 59, 59, 500)));
    clock.advance(600);
    EXPECT_EQ(clock.now().date(), QDate(2025, 3, 2));
}

TEST(RealClockTest, SleepWaitsAtLeastTheInterval) {
    QElapsedTimer elapsed;
    elapsed.start();
    waitForTask(Clock::instance().sleep(30));
    EXPECT_GE(elapsed.elapsed(), 29);
}

#include "foundation/Completer.h"
#include "support/VirtualClock.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <vector>

TEST(CompleterTest, FirstCompletionWinsAndEveryWaiterGetsIt) {
    Completer<QString> completer;
    std::vector<QString> got;
    // The awaited value is stored before it is used: GCC 12 miscompiles a co_await inside a larger
    // expression.
    auto waiter = [&](Completer<QString> c) -> QCoro::Task<void> {
        QString value = co_await c;
        got.push_back(std::move(value));
    };
    auto t1 = waiter(completer);
    auto t2 = waiter(completer);

    EXPECT_TRUE(completer.complete(QStringLiteral("first")));
    EXPECT_FALSE(completer.complete(QStringLiteral("second")));
    VirtualClock::drainEvents();
    EXPECT_EQ(got, (std::vector<QString>{QStringLiteral("first"), QStringLiteral("first")}));
}

TEST(CompleterTest, WaitersResumeOnTheNextLoopTurnNotInsideComplete) {
    Completer<void> completer;
    bool resumed = false;
    auto waiter = [&](Completer<void> c) -> QCoro::Task<void> {
        co_await c;
        resumed = true;
    };
    auto task = waiter(completer);
    completer.complete();
    EXPECT_FALSE(resumed);
    VirtualClock::drainEvents();
    EXPECT_TRUE(resumed);
}

TEST(CompleterTest, AwaitingACompletedCompleterDoesNotSuspend) {
    Completer<int> completer;
    completer.complete(7);
    int value = 0;
    auto waiter = [&](Completer<int> c) -> QCoro::Task<void> { value = co_await c; };
    auto task = waiter(completer);
    EXPECT_EQ(value, 7);
}

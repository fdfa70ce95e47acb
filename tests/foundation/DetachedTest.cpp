#include "foundation/AppLogger.h"
#include "foundation/Detached.h"
#include "support/VirtualClock.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

TEST(DetachedTest, LogsWhatEscapesInsteadOfLosingIt) {
    AppLogger::getInstance().resetForTests();
    QStringList console;
    AppLogger::getInstance().setConsoleSink([&](const QString &line) { console << line; });
    VirtualClock clock;
    VirtualClock::Scope scope(clock);

    startDetached(QStringLiteral("定时任务"), []() -> QCoro::Task<void> {
        co_await Clock::instance().sleep(10);
        throw std::runtime_error("boom");
    });
    clock.advance(10);

    ASSERT_EQ(console.size(), 1);
    EXPECT_TRUE(console.first().contains(QStringLiteral("[ERROR] [APP] 定时任务 未处理的异常 - boom")))
        << console.first().toStdString();
    AppLogger::getInstance().resetForTests();
}

TEST(DetachedTest, KeepsTheLambdasCapturesAliveAcrossAwaits) {
    VirtualClock clock;
    VirtualClock::Scope scope(clock);
    int seen = 0;
    {
        auto owned = std::make_shared<int>(42);
        startDetached(QStringLiteral("t"), [owned, &seen]() -> QCoro::Task<void> {
            co_await Clock::instance().sleep(5);
            seen = *owned;
        });
    }
    clock.advance(5);
    EXPECT_EQ(seen, 42);
}

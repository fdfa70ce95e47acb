#include "desktop/AppWindowExtManager.h"

#include "support/FakeHost.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

class AppWindowExtManagerTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        _host = std::make_unique<FakeHost>();
        AppWindowExtManager::resetForTests();
    }
    void TearDown() override {
        _host.reset();
        AppWindowExtManager::resetForTests();
        TestEnvironment::TearDown();
    }
    embed::MethodResponse send(const QString &method) {
        return _host->send(QStringLiteral("window_ext"), method);
    }

    std::unique_ptr<FakeHost> _host;
};

TEST_F(AppWindowExtManagerTest, EachShouldTerminateRunsTheCallbackOnceAndIsAnsweredNull) {
    int runs = 0;
    AppWindowExtManager::getInstance().onShouldTerminateCallback = [&] { ++runs; };
    const embed::MethodResponse first = send(QStringLiteral("shouldTerminate"));
    EXPECT_TRUE(first.isSuccess());
    EXPECT_TRUE(first.result.isNull());
    EXPECT_EQ(runs, 1);
    send(QStringLiteral("shouldTerminate"));
    EXPECT_EQ(runs, 2);
}

TEST_F(AppWindowExtManagerTest, OtherCallsAreAnsweredNullAndChangeNothing) {
    int runs = 0;
    AppWindowExtManager::getInstance().onShouldTerminateCallback = [&] { ++runs; };
    for (const QString &method : {QStringLiteral("taskbarCreated"), QStringLiteral("ShouldTerminate"), QStringLiteral("quit")}) {
        const embed::MethodResponse response = send(method);
        EXPECT_TRUE(response.isSuccess()) << method.toStdString();
        EXPECT_TRUE(response.result.isNull());
    }
    EXPECT_EQ(runs, 0);
}

TEST_F(AppWindowExtManagerTest, WithoutCallbackOrAfterDisposeNothingRuns) {
    EXPECT_TRUE(send(QStringLiteral("shouldTerminate")).isSuccess());

    int runs = 0;
    AppWindowExtManager &manager = AppWindowExtManager::getInstance();
    manager.onShouldTerminateCallback = [&] { ++runs; };
    manager.dispose();
    EXPECT_FALSE(windowExtManager().hasListener(&manager));
    EXPECT_TRUE(send(QStringLiteral("shouldTerminate")).isSuccess());
    EXPECT_EQ(runs, 0);
}

TEST_F(AppWindowExtManagerTest, AThrowingCallbackDoesNotBreakTheChannel) {
    AppWindowExtManager::getInstance().onShouldTerminateCallback = [] { throw std::runtime_error("boom"); };
    EXPECT_TRUE(send(QStringLiteral("shouldTerminate")).isSuccess());
    EXPECT_TRUE(send(QStringLiteral("shouldTerminate")).isSuccess());
}

#include "desktop/AppWindowListener.h"
#include "support/EventWait.h"

#include "support/TrayHostFixture.h"

#include <QTest>

#include <gtest/gtest.h>

class AppWindowListenerTest : public TrayHostFixture {
protected:
    void SetUp() override {
        TrayHostFixture::SetUp();
        WindowManager::instance().addListener(&_listener);
    }
    void answerWindowCall(const embed::MethodCall &call, embed::MethodResult &result) override {
        if (_refused.contains(call.method))
            result.error(QStringLiteral("refused"), call.method + QStringLiteral(" refused"));
    }
    void event(const QString &name) {
        _host->send(QStringLiteral("window_manager"), QStringLiteral("onEvent"), embed::ValueMap{{"eventName", name}});
    }
    void withTray() { ASSERT_TRUE(waitForTask(TrayManagerWrapper::getInstance().initialize())); }

    AppWindowListener _listener;
    QStringList _refused;
};

TEST_F(AppWindowListenerTest, CloseHidesTheWindow) {
    withTray();
    event(QStringLiteral("close"));
    ASSERT_TRUE(_host->waitForCalls(QStringLiteral("window_manager"), 1));
    EXPECT_EQ(_host->methods(QStringLiteral("window_manager")), QStringList{QStringLiteral("hide")});
    EXPECT_TRUE(consoleLines().contains(QStringLiteral("窗口关闭，隐藏窗口到托盘...")));
}

TEST_F(AppWindowListenerTest, WhenHidingFailsTheWindowIsMinimised) {
    withTray();
    _refused << QStringLiteral("hide");
    event(QStringLiteral("close"));
    ASSERT_TRUE(_host->waitForCalls(QStringLiteral("window_manager"), 2));
    EXPECT_EQ(_host->methods(QStringLiteral("window_manager")), (QStringList{QStringLiteral("hide"), QStringLiteral("minimize")}));
    EXPECT_TRUE(consoleLines().filter(QStringLiteral("隐藏窗口到托盘失败: ")).size() == 1) << consoleLines().join('\n').toStdString();
}

TEST_F(AppWindowListenerTest, WhenMinimisingFailsTooItIsOnlyReported) {
    withTray();
    _refused << QStringLiteral("hide") << QStringLiteral("minimize");
    event(QStringLiteral("close"));
    ASSERT_TRUE(_host->waitForCalls(QStringLiteral("window_manager"), 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !consoleLines().filter(QStringLiteral("最小化窗口失败: ")).isEmpty(); }, 5000));
}

TEST_F(AppWindowListenerTest, WithoutATrayCloseMinimisesSoTheWindowCanComeBack) {
    event(QStringLiteral("close"));
    ASSERT_TRUE(_host->waitForCalls(QStringLiteral("window_manager"), 1));
    EXPECT_EQ(_host->methods(QStringLiteral("window_manager")), QStringList{QStringLiteral("minimize")});
}

TEST_F(AppWindowListenerTest, OtherEventsOnlyWriteToTheConsole) {
    const std::pair<const char *, const char *> table[] = {
        {"focus", "窗口获得焦点"},      {"blur", "窗口失去焦点"},       {"maximize", "窗口最大化"},
        {"minimize", "窗口最小化"},     {"restore", "窗口恢复"},        {"resized", "窗口大小改变"},
        {"move", "窗口移动"},           {"enter-full-screen", "窗口进入全屏"}, {"leave-full-screen", "窗口离开全屏"},
    };
    for (const auto &[name, line] : table) {
        event(QString::fromUtf8(name));
        EXPECT_EQ(consoleLines().last(), QString::fromUtf8(line)) << name;
    }
    const qsizetype lines = consoleLines().size();
    event(QStringLiteral("unmaximize"));
    event(QStringLiteral("moved"));
    EXPECT_EQ(consoleLines().size(), lines) << "events the listener does not handle print nothing";
    EXPECT_TRUE(_host->methods(QStringLiteral("window_manager")).isEmpty());
}

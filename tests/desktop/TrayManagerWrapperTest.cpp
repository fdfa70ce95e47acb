#include "desktop/TrayManagerWrapper.h"
#include "support/EventWait.h"

#include "foundation/AppLogger.h"
#include "foundation/ProcessExit.h"
#include "support/LogInspection.h"
#include "support/TrayHostFixture.h"

#include <QTest>

#include <gtest/gtest.h>

using embed::Value;
using embed::ValueList;
using embed::ValueMap;

class TrayManagerWrapperTest : public TrayHostFixture {
protected:
    void SetUp() override {
        TrayHostFixture::SetUp();
        ProcessExit::setHandler([this](int code) { _exitCodes.push_back(code); });
    }
    void TearDown() override {
        ProcessExit::setHandler(nullptr);
        TrayHostFixture::TearDown();
    }
    void answerWindowCall(const embed::MethodCall &call, embed::MethodResult &result) override {
        if (call.method == QStringLiteral("isMinimized"))
            result.success(_minimized);
    }

    static int linesLogged(const QString &text) { return countLogged(LogType::app, text); }
    // The id the App gave the menu item with this key.
    std::int64_t menuId(const QString &key) const {
        const Value items = _host->calls(QStringLiteral("tray_manager")).at(2).arguments[QStringLiteral("menu")][QStringLiteral("items")];
        for (const Value &item : items.get<ValueList>())
            if (item[QStringLiteral("key")].toString() == key)
                return *item[QStringLiteral("id")].toInteger();
        return -1;
    }
    void click(std::int64_t id) {
        _host->send(QStringLiteral("tray_manager"), QStringLiteral("onTrayMenuItemClick"), ValueMap{{"id", id}});
    }

    bool _minimized = false;
    std::vector<int> _exitCodes;
};

TEST_F(TrayManagerWrapperTest, InitializeSetsIconToolTipAndMenuInThatOrder) {
    TrayManagerWrapper &tray = TrayManagerWrapper::getInstance();
    ASSERT_TRUE(waitForTask(tray.initialize()));
    EXPECT_TRUE(tray.isInitialized());
    EXPECT_EQ(_host->methods(QStringLiteral("tray_manager")),
              (QStringList{QStringLiteral("setIcon"), QStringLiteral("setToolTip"), QStringLiteral("setContextMenu")}));
    const auto &calls = _host->calls(QStringLiteral("tray_manager"));
    EXPECT_TRUE(calls[0].arguments[QStringLiteral("iconPath")].toString().endsWith(QStringLiteral("assets/icon/logo.png")));
    EXPECT_EQ(calls[0].arguments[QStringLiteral("isTemplate")], Value(false));
    EXPECT_EQ(calls[0].arguments[QStringLiteral("iconPosition")], Value(QStringLiteral("left")));
    EXPECT_EQ(calls[1].arguments, Value(ValueMap{{"toolTip", "Pelko"}}));

    const ValueList items = calls[2].arguments[QStringLiteral("menu")][QStringLiteral("items")].get<ValueList>();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0][QStringLiteral("key")], Value("show_window"));
    EXPECT_EQ(items[0][QStringLiteral("label")], Value("显示窗口"));
    EXPECT_EQ(items[1][QStringLiteral("type")], Value("separator"));
    EXPECT_EQ(items[2][QStringLiteral("key")], Value("exit"));
    EXPECT_EQ(items[2][QStringLiteral("label")], Value("退出"));
    EXPECT_EQ(linesLogged(QStringLiteral("托盘管理器初始化成功")), 1);

    // A second initialize does nothing.
    EXPECT_TRUE(waitForTask(tray.initialize()));
    EXPECT_EQ(_host->calls(QStringLiteral("tray_manager")).size(), 3u);
}

TEST_F(TrayManagerWrapperTest, AHostWithoutTrayMakesInitializeFail) {
    _host->serve(QStringLiteral("tray_manager"), [](const embed::MethodCall &call, embed::MethodResult &result) {
        if (call.method == QStringLiteral("setIcon"))
            result.error(QStringLiteral("unavailable"), QStringLiteral("no system tray"));
    });
    TrayManagerWrapper &tray = TrayManagerWrapper::getInstance();
    EXPECT_FALSE(waitForTask(tray.initialize()));
    EXPECT_FALSE(tray.isInitialized());
    EXPECT_EQ(_host->methods(QStringLiteral("tray_manager")), QStringList{QStringLiteral("setIcon")});
    // Clicks reach nobody: the wrapper never started listening.
    int calls = 0;
    tray.addTrayEventCallback([&](const TrayEvent &) { ++calls; });
    _host->send(QStringLiteral("tray_manager"), QStringLiteral("onTrayMenuItemClick"), ValueMap{{"id", 3}});
    EXPECT_EQ(calls, 0);

    // No host at all fails the same way.
    TrayManagerWrapper::resetForTests();
    _host.reset();
    EXPECT_FALSE(waitForTask(TrayManagerWrapper::getInstance().initialize()));
}

TEST_F(TrayManagerWrapperTest, EitherClickOnTheIconOpensTheMenu) {
    ASSERT_TRUE(waitForTask(TrayManagerWrapper::getInstance().initialize()));
    _host->send(QStringLiteral("tray_manager"), QStringLiteral("onTrayIconMouseDown"));
    _host->send(QStringLiteral("tray_manager"), QStringLiteral("onTrayIconRightMouseDown"));
    _host->send(QStringLiteral("tray_manager"), QStringLiteral("onTrayIconMouseUp"));
    ASSERT_TRUE(_host->waitForCalls(QStringLiteral("tray_manager"), 5));
    EXPECT_EQ(_host->methods(QStringLiteral("tray_manager")).mid(3),
              (QStringList{QStringLiteral("popUpContextMenu"), QStringLiteral("popUpContextMenu")}));
    EXPECT_EQ(linesLogged(QStringLiteral("托盘图标被点击")), 1);
    EXPECT_EQ(linesLogged(QStringLiteral("托盘图标被右键点击")), 1);
    EXPECT_TRUE(_host->methods(QStringLiteral("window_manager")).isEmpty()) << "the icon never shows the window itself";
}

class ShowWindowTest : public TrayManagerWrapperTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ShowWindowTest, ShowWindowRestoresAMinimisedWindowThenShowsAndFocusesIt) {
    _minimized = GetParam();
    ASSERT_TRUE(waitForTask(TrayManagerWrapper::getInstance().initialize()));
    click(menuId(QStringLiteral("show_window")));
    const QStringList expected = _minimized ? QStringList{"isMinimized", "restore", "show", "focus"}
                                            : QStringList{"isMinimized", "show", "focus"};
    ASSERT_TRUE(_host->waitForCalls(QStringLiteral("window_manager"), expected.size()));
    EXPECT_EQ(_host->methods(QStringLiteral("window_manager")), expected);
    EXPECT_EQ(linesLogged(QStringLiteral("托盘菜单项被点击: show_window")), 1);
}

INSTANTIATE_TEST_SUITE_P(Minimised, ShowWindowTest, ::testing::Bool());

TEST_F(TrayManagerWrapperTest, ExitRunsEveryCallbackOnceInOrderAndUnknownIdsAreDropped) {
    TrayManagerWrapper &tray = TrayManagerWrapper::getInstance();
    ASSERT_TRUE(waitForTask(tray.initialize()));
    QStringList order;
    tray.addTrayEventCallback([&](const TrayEvent &e) { order << (e.type == TrayEventType::exit ? "first" : "?"); });
    tray.addTrayEventCallback([&](const TrayEvent &) { order << QStringLiteral("second"); });

    click(9999);
    EXPECT_TRUE(order.isEmpty());
    click(menuId(QStringLiteral("exit")));
    EXPECT_EQ(order, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    EXPECT_EQ(linesLogged(QStringLiteral("从托盘菜单退出应用")), 1);
    EXPECT_TRUE(_exitCodes.empty()) << "the wrapper leaves the exit to its callbacks";
}

TEST_F(TrayManagerWrapperTest, ExitWithoutCallbacksOnlyLogs) {
    ASSERT_TRUE(waitForTask(TrayManagerWrapper::getInstance().initialize()));
    click(menuId(QStringLiteral("exit")));
    EXPECT_EQ(linesLogged(QStringLiteral("从托盘菜单退出应用")), 1);
    EXPECT_TRUE(_exitCodes.empty());
}

TEST_F(TrayManagerWrapperTest, AThrowingCallbackStillCleansUpAndExitsWithZero) {
    TrayManagerWrapper &tray = TrayManagerWrapper::getInstance();
    ASSERT_TRUE(waitForTask(tray.initialize()));
    QStringList steps;
    tray.setCleanupBeforeExit([&]() -> QCoro::Task<void> {
        steps << QStringLiteral("cleanup");
        co_return;
    });
    tray.addTrayEventCallback([](const TrayEvent &) { throw std::runtime_error("boom"); });
    click(menuId(QStringLiteral("exit")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !_exitCodes.empty(); }, 5000));
    EXPECT_EQ(steps, QStringList{QStringLiteral("cleanup")});
    EXPECT_EQ(_exitCodes, std::vector<int>{0});
    EXPECT_EQ(linesLogged(QStringLiteral("退出应用时出错: boom")), 1);
}

TEST_F(TrayManagerWrapperTest, DisposeStopsListeningAndLogsOnce) {
    TrayManagerWrapper &tray = TrayManagerWrapper::getInstance();
    ASSERT_TRUE(waitForTask(tray.initialize()));
    int exits = 0;
    tray.addTrayEventCallback([&](const TrayEvent &) { ++exits; });
    waitForTask(tray.dispose());
    waitForTask(tray.dispose());
    EXPECT_EQ(linesLogged(QStringLiteral("释放托盘管理器资源")), 1);
    EXPECT_FALSE(tray.isInitialized());
    click(menuId(QStringLiteral("exit")));
    EXPECT_EQ(exits, 0);
}

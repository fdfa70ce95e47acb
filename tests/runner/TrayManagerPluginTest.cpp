#include "runner/plugins/TrayManagerPlugin.h"

#include "support/FakeApp.h"

#include <QAction>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

using embed::MethodResponse;
using embed::Value;
using embed::ValueList;
using embed::ValueMap;

namespace {

const QString kChannel = QStringLiteral("tray_manager");

// The menu the App's tray wrapper sets.
Value appMenu() {
    const ValueList items{
        ValueMap{{"id", 1}, {"type", "normal"}, {"key", "show_window"}, {"label", "显示窗口"}},
        ValueMap{{"id", 2}, {"type", "separator"}, {"key", Value()}, {"label", Value()}},
        ValueMap{{"id", 3}, {"type", "normal"}, {"key", "exit"}, {"label", "退出"}},
    };
    return ValueMap{{"menu", ValueMap{{"items", items}}}};
}

class TrayManagerPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        _app.serve(kChannel);
        embed::PluginRegistry registry(_app.hostSide(), &_view);
        TrayManagerPlugin::registerWithRegistrar(registry.registrarForPlugin(QStringLiteral("TrayManagerPlugin")));
        _plugin = _view.findChild<TrayManagerPlugin *>();
        ASSERT_NE(_plugin, nullptr);
    }
    MethodResponse call(const QString &method, Value arguments = {}) {
        return _app.send(kChannel, method, std::move(arguments));
    }

    FakeApp _app;
    QWidget _view;
    TrayManagerPlugin *_plugin = nullptr;
};

TEST_F(TrayManagerPluginTest, AMenuItemClickSendsTheItemsId) {
    ASSERT_TRUE(call(QStringLiteral("setContextMenu"), appMenu()).isSuccess());
    QMenu *menu = _plugin->contextMenu();
    ASSERT_NE(menu, nullptr);
    const QList<QAction *> actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("显示窗口"));
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), QStringLiteral("退出"));

    actions[2]->trigger();
    ASSERT_TRUE(_app.waitForCalls(kChannel, 1));
    EXPECT_EQ(_app.methods(kChannel), QStringList{QStringLiteral("onTrayMenuItemClick")});
    EXPECT_EQ(_app.calls(kChannel).front().arguments, Value(ValueMap{{"id", 3}}));

    // A new menu replaces the old one; its items report their own ids.
    const ValueList items{ValueMap{{"id", 7}, {"type", "normal"}, {"key", "exit"}, {"label", "退出"}}};
    ASSERT_TRUE(call(QStringLiteral("setContextMenu"), ValueMap{{"menu", ValueMap{{"items", items}}}}).isSuccess());
    ASSERT_EQ(_plugin->contextMenu()->actions().size(), 1);
    _plugin->contextMenu()->actions().front()->trigger();
    ASSERT_TRUE(_app.waitForCalls(kChannel, 2));
    EXPECT_EQ(_app.calls(kChannel).back().arguments, Value(ValueMap{{"id", 7}}));
}

TEST_F(TrayManagerPluginTest, ClicksOnTheIconBecomeTheButtonsPairOfEvents) {
    auto *icon = _plugin->findChild<QSystemTrayIcon *>();
    ASSERT_NE(icon, nullptr);
    const struct {
        QSystemTrayIcon::ActivationReason reason;
        QStringList sent;
    } cases[] = {
        {QSystemTrayIcon::Trigger, {"onTrayIconMouseDown", "onTrayIconMouseUp"}},
        {QSystemTrayIcon::Context, {"onTrayIconRightMouseDown", "onTrayIconRightMouseUp"}},
        {QSystemTrayIcon::DoubleClick, {}},
        {QSystemTrayIcon::MiddleClick, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.reason));
        const qsizetype before = _app.methods(kChannel).size();
        // What the desktop's tray reports for a click.
        emit icon->activated(c.reason);
        // A later call shows that nothing else was sent in between.
        embed::MethodChannel(_app.hostSide(), kChannel).invokeMethod(QStringLiteral("marker"));
        ASSERT_TRUE(_app.waitForCalls(kChannel, std::size_t(before + c.sent.size() + 1)));
        EXPECT_EQ(_app.methods(kChannel).mid(before), c.sent + QStringList{QStringLiteral("marker")});
    }
}

TEST_F(TrayManagerPluginTest, SetIconIsAnErrorWithoutASystemTray) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the tests run on a desktop without a tray";
    const QString logo = QStringLiteral(RUVENA_SOURCE_DIR "/assets/icon/logo.png");
    const MethodResponse response = call(
        QStringLiteral("setIcon"), ValueMap{{"iconPath", logo}, {"isTemplate", false}, {"iconPosition", "left"}});
    EXPECT_EQ(response.kind, MethodResponse::Kind::error);
    EXPECT_EQ(response.errorCode, QStringLiteral("NO_SYSTEM_TRAY"));

    // Everything else works without one.
    EXPECT_TRUE(call(QStringLiteral("setToolTip"), ValueMap{{"toolTip", "Pelko"}}).isSuccess());
    EXPECT_TRUE(call(QStringLiteral("popUpContextMenu")).isSuccess());
    EXPECT_TRUE(call(QStringLiteral("setContextMenu"), appMenu()).isSuccess());
    EXPECT_TRUE(call(QStringLiteral("popUpContextMenu")).isSuccess());
    _plugin->contextMenu()->hide();
}

TEST_F(TrayManagerPluginTest, WrongArgumentsAreRefused) {
    const Value refused[] = {
        ValueMap{{"menu", ValueMap{{"items", "none"}}}},
        ValueMap{{"menu", ValueMap{{"items", ValueList{ValueMap{{"type", "normal"}, {"label", "退出"}}}}}}},
        ValueMap{{"menu", ValueMap{{"items", ValueList{ValueMap{{"id", 1}, {"type", "normal"}, {"label", 5}}}}}}},
        Value(),
    };
    for (const Value &arguments : refused) {
        SCOPED_TRACE(arguments.describe().toStdString());
        EXPECT_EQ(call(QStringLiteral("setContextMenu"), arguments).errorCode, QStringLiteral("BAD_ARGS"));
    }
    EXPECT_EQ(_plugin->contextMenu(), nullptr);
    EXPECT_EQ(call(QStringLiteral("setToolTip"), ValueMap{{"toolTip", 1}}).errorCode, QStringLiteral("BAD_ARGS"));
    EXPECT_EQ(call(QStringLiteral("setIcon"), ValueMap{}).errorCode, QStringLiteral("BAD_ARGS"));
    EXPECT_EQ(call(QStringLiteral("destroy")).kind, MethodResponse::Kind::notImplemented);
}

} // namespace

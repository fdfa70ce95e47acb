#include "runner/HostApplication.h"

#include "runner/GeneratedPluginRegistrant.h"
#include "runner/InstanceSignals.h"
#include "runner/MainWindow.h"
#include "runner/plugins/WindowExtPlugin.h"
#include "support/FakeApp.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

const QString kWindowExt = QStringLiteral("window_ext");
const QString kWindowManager = QStringLiteral("window_manager");

// The host as main() wires it: the window with the App's view, every plug-in, and the delegate.
class HostApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        _app.serve(kWindowExt);
        _app.serve(kWindowManager);
        _view = new QWidget;
        _window.setContent(_view);
        QObject::connect(&_window, &MainWindow::closed, &_host, &HostApplication::requestTerminate);
    }
    void registerPlugins() {
        _registry = std::make_unique<embed::PluginRegistry>(_app.hostSide(), _view);
        registerGeneratedPlugins(*_registry);
    }
    // Every call the App received, as "channel method".
    QStringList received() const {
        QStringList all;
        for (const QString &name : _app.methods(kWindowExt))
            all << kWindowExt + QLatin1Char(' ') + name;
        return all;
    }

    FakeApp _app;
    MainWindow _window;
    QWidget *_view = nullptr;
    std::unique_ptr<embed::PluginRegistry> _registry;
    InstanceSignals _signals{QDBusConnection(QStringLiteral("none"))};
    HostApplication _host{_signals};
};

TEST_F(HostApplicationTest, EveryRequestToQuitIsHandedToTheAppOnce) {
    registerPlugins();
    _host.requestTerminate();
    ASSERT_TRUE(_app.waitForCalls(kWindowExt, 1));
    _host.requestTerminate();
    ASSERT_TRUE(_app.waitForCalls(kWindowExt, 2));
    EXPECT_EQ(_app.methods(kWindowExt), (QStringList{"shouldTerminate", "shouldTerminate"}));
    EXPECT_TRUE(_app.calls(kWindowExt).front().arguments.isNull());
}

TEST_F(HostApplicationTest, WithoutTheWindowExtensionNothingIsSent) {
    ASSERT_EQ(WindowExtPlugin::instance(), nullptr);
    _host.requestTerminate();
    _window.show();
    _window.close();
    QTest::qWait(20);
    EXPECT_TRUE(_app.calls(kWindowExt).empty());
}

TEST_F(HostApplicationTest, ClosingTheWindowHidesItAndAsksTheAppToQuitAfterTellingItOfTheClose) {
    registerPlugins();
    _window.show();
    int closed = 0;
    QObject::connect(&_window, &MainWindow::closed, [&] { ++closed; });
    // The order across the two channels is what the App sees: both go into one list.
    QStringList order;
    _app.serve(kWindowExt, [&](const embed::MethodCall &call, embed::MethodResult &) { order << call.method; });
    _app.serve(kWindowManager, [&](const embed::MethodCall &call, embed::MethodResult &) {
        if (call.arguments[QStringLiteral("eventName")] == embed::Value(QStringLiteral("close")))
            order << QStringLiteral("close");
    });
    _window.close();

    ASSERT_TRUE(_app.waitForCalls(kWindowExt, 1));
    QTest::qWait(20);
    EXPECT_EQ(order, (QStringList{"close", "shouldTerminate"}));
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(_window.isVisible());
    EXPECT_FALSE(_window.testAttribute(Qt::WA_DeleteOnClose));
}

TEST_F(HostApplicationTest, ReopenBringsBackAHiddenOrMinimisedWindow) {
    registerPlugins();
    EXPECT_TRUE(_host.handleReopen(true));
    EXPECT_FALSE(_window.isVisible());

    EXPECT_TRUE(_host.handleReopen(false));
    EXPECT_TRUE(_window.isVisible());
    _window.setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(_host.handleReopen(false));
    EXPECT_FALSE(_window.isMinimized());
    EXPECT_TRUE(QTest::qWaitForWindowActive(&_window));
}

} // namespace

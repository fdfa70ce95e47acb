#include "runner/plugins/WindowManagerPlugin.h"

#include "runner/MainWindow.h"
#include "support/FakeApp.h"

#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

using embed::MethodResponse;
using embed::Value;
using embed::ValueMap;

namespace {

const QString kChannel = QStringLiteral("window_manager");

ValueMap size(int width, int height) {
    return {{QStringLiteral("width"), width}, {QStringLiteral("height"), height}};
}

class WindowManagerPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        _app.serve(kChannel);
        _view = new QWidget;
        _window.setContent(_view);
        embed::PluginRegistry registry(_app.hostSide(), _view);
        WindowManagerPlugin::registerWithRegistrar(registry.registrarForPlugin(QStringLiteral("WindowManagerPlugin")));
    }

    MethodResponse call(const QString &method, Value arguments = {}) {
        return _app.send(kChannel, method, std::move(arguments));
    }
    void succeeds(const QString &method, Value arguments = {}) {
        const MethodResponse response = call(method, std::move(arguments));
        EXPECT_TRUE(response.isSuccess()) << method.toStdString() << ": " << response.errorCode.toStdString();
    }
    bool answers(const QString &method, bool expected) {
        return call(method).result == Value(expected);
    }
    // The event names the App was sent, from the index on.
    QStringList events(std::size_t from = 0) const {
        QStringList names;
        const auto &calls = _app.calls(kChannel);
        for (std::size_t i = from; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].method, QStringLiteral("onEvent"));
            names << calls[i].arguments[QStringLiteral("eventName")].toString();
        }
        return names;
    }
    // Waits until the events after from hold expected in this order (others may come between).
    bool eventsArrive(std::size_t from, const QStringList &expected) {
        return QTest::qWaitFor([&] {
            const QStringList seen = events(from);
            qsizetype at = 0;
            for (const QString &name : seen)
                if (at < expected.size() && name == expected[at])
                    ++at;
            return at == expected.size();
        });
    }
    std::size_t eventCount() const { return _app.calls(kChannel).size(); }

    FakeApp _app;
    MainWindow _window;
    QWidget *_view = nullptr;
};

TEST_F(WindowManagerPluginTest, TheWindowStaysHiddenUntilTheAppShowsIt) {
    QTest::qWait(0);
    EXPECT_TRUE(answers(QStringLiteral("isVisible"), false));
    succeeds(QStringLiteral("show"));
    EXPECT_TRUE(_window.isVisible());
    EXPECT_TRUE(answers(QStringLiteral("isVisible"), true));
    succeeds(QStringLiteral("hide"));
    EXPECT_FALSE(_window.isVisible());
}

TEST_F(WindowManagerPluginTest, TheSizeLimitsHoldTheWindowAtItsSize) {
    succeeds(QStringLiteral("ensureInitialized"));
    succeeds(QStringLiteral("waitUntilReadyToShow"));
    succeeds(QStringLiteral("setSize"), size(500, 920));
    succeeds(QStringLiteral("center"));
    succeeds(QStringLiteral("setMinimumSize"), size(500, 920));
    succeeds(QStringLiteral("setMaximumSize"), size(500, 920));
    succeeds(QStringLiteral("show"));

    succeeds(QStringLiteral("setSize"), size(800, 600));
    EXPECT_EQ(_window.size(), QSize(500, 920));
    _window.resize(300, 1200);
    EXPECT_EQ(_window.size(), QSize(500, 920));
    const QRect screen = _window.screen()->availableGeometry();
    // Centred before it was shown: the frame the desktop adds then may shift it by the frame's width.
    const QPoint offCentre = _window.frameGeometry().center() - screen.center();
    EXPECT_LE(std::abs(offCentre.x()), 2);
    EXPECT_LE(std::abs(offCentre.y()), 2);
}

TEST_F(WindowManagerPluginTest, MinimiseAndRestore) {
    succeeds(QStringLiteral("show"));
    const std::size_t before = eventCount();
    succeeds(QStringLiteral("minimize"));
    EXPECT_TRUE(answers(QStringLiteral("isMinimized"), true));
    EXPECT_TRUE(eventsArrive(before, {QStringLiteral("minimize")}));

    const std::size_t restored = eventCount();
    succeeds(QStringLiteral("restore"));
    EXPECT_TRUE(answers(QStringLiteral("isMinimized"), false));
    EXPECT_TRUE(eventsArrive(restored, {QStringLiteral("restore")}));
}

TEST_F(WindowManagerPluginTest, WhatHappensToTheWindowReachesTheAppByTheAppsNames) {
    succeeds(QStringLiteral("show"));
    ASSERT_TRUE(QTest::qWaitForWindowActive(&_window));
    QWidget other;
    const struct {
        const char *what;
        std::function<void()> act;
        QStringList expected;
    } cases[] = {
        {"another window focused", [&] { other.show(); other.activateWindow(); }, {"blur"}},
        {"focus", [&] { succeeds(QStringLiteral("focus")); }, {"focus"}},
        {"full screen", [&] { succeeds(QStringLiteral("setFullScreen"), ValueMap{{"isFullScreen", true}}); },
         {"enter-full-screen"}},
        {"full screen left", [&] { succeeds(QStringLiteral("setFullScreen"), ValueMap{{"isFullScreen", false}}); },
         {"leave-full-screen"}},
        {"maximised", [&] { _window.setWindowState(Qt::WindowMaximized); }, {"maximize"}},
        {"unmaximised", [&] { succeeds(QStringLiteral("unmaximize")); }, {"unmaximize"}},
        {"resized", [&] { _window.resize(480, 900); }, {"resize", "resized"}},
        {"moved", [&] { _window.move(_window.pos() + QPoint(7, 9)); }, {"move", "moved"}},
        {"closed", [&] { _window.close(); }, {"close"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = eventCount();
        c.act();
        EXPECT_TRUE(eventsArrive(before, c.expected)) << events(before).join(QLatin1Char(',')).toStdString();
    }
    EXPECT_TRUE(answers(QStringLiteral("isMaximized"), false));
    EXPECT_TRUE(answers(QStringLiteral("isFullScreen"), false));
}

TEST_F(WindowManagerPluginTest, WrongArgumentsAreRefusedAndOtherMethodsAreNotImplemented) {
    const struct {
        const char *method;
        Value arguments;
    } refused[] = {
        {"setSize", ValueMap{{"width", "500"}, {"height", 920}}},
        {"setSize", ValueMap{{"width", 500}}},
        {"setMinimumSize", ValueMap{{"width", -1}, {"height", 920}}},
        {"setMaximumSize", Value()},
        {"setFullScreen", ValueMap{{"isFullScreen", 1}}},
        {"setBackgroundColor", ValueMap{{"a", 255}, {"r", 256}, {"g", 0}, {"b", 0}}},
        {"setBackgroundColor", ValueMap{{"r", 0}, {"g", 0}, {"b", 0}}},
        {"setBackgroundColor", ValueMap{{"alpha", 0}, {"r", 0}, {"g", 0}, {"b", 0}}},
        {"setSkipTaskbar", ValueMap{}},
        {"setTitle", ValueMap{{"title", 5}}},
        {"setTitleBarStyle", ValueMap{{"titleBarStyle", "hidden"}, {"windowButtonVisibility", "yes"}}},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(std::string(c.method) + " " + c.arguments.describe().toStdString());
        const MethodResponse response = call(QString::fromLatin1(c.method), c.arguments);
        EXPECT_EQ(response.kind, MethodResponse::Kind::error);
        EXPECT_EQ(response.errorCode, QStringLiteral("BAD_ARGS"));
    }
    EXPECT_EQ(_window.size(), QSize(MainWindow::kWidth, MainWindow::kHeight));
    for (const char *method : {"maximize", "Show", "close", "setOpacity"})
        EXPECT_EQ(call(QString::fromLatin1(method)).kind, MethodResponse::Kind::notImplemented) << method;
}

TEST_F(WindowManagerPluginTest, WindowOptionsOfTheApp) {
    succeeds(QStringLiteral("setTitleBarStyle"), ValueMap{{"titleBarStyle", "hidden"}, {"windowButtonVisibility", true}});
    succeeds(QStringLiteral("setTitle"), ValueMap{{"title", "Ruvenza"}});
    EXPECT_EQ(_window.windowTitle(), QStringLiteral("Ruvenza"));

    // A fully transparent background keeps the white one; an opaque colour replaces it.
    succeeds(QStringLiteral("setBackgroundColor"), ValueMap{{"a", 0}, {"r", 0}, {"g", 0}, {"b", 0}});
    EXPECT_EQ(_window.palette().color(QPalette::Window), QColor(Qt::white));
    succeeds(QStringLiteral("setBackgroundColor"), ValueMap{{"alpha", 0}, {"red", 0}, {"green", 0}, {"blue", 0}});
    EXPECT_EQ(_window.palette().color(QPalette::Window), QColor(Qt::white));
    succeeds(QStringLiteral("setBackgroundColor"), ValueMap{{"a", 255}, {"r", 33}, {"g", 150}, {"b", 243}});
    EXPECT_EQ(_window.palette().color(QPalette::Window), QColor(33, 150, 243));
    succeeds(QStringLiteral("setBackgroundColor"), ValueMap{{"alpha", 255}, {"red", 250}, {"green", 250}, {"blue", 250}});
    EXPECT_EQ(_window.palette().color(QPalette::Window), QColor(250, 250, 250));

    succeeds(QStringLiteral("show"));
    succeeds(QStringLiteral("setSkipTaskbar"), ValueMap{{"isSkipTaskbar", true}});
    EXPECT_EQ(_window.windowType(), Qt::Tool);
    EXPECT_TRUE(_window.isVisible());
    succeeds(QStringLiteral("setSkipTaskbar"), ValueMap{{"isSkipTaskbar", false}});
    EXPECT_EQ(_window.windowType(), Qt::Window);
    succeeds(QStringLiteral("startDragging"));
}

} // namespace

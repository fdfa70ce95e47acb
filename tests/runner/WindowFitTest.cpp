#include "startup/WindowOptions.h"

#include "desktop/plugins/WindowManager.h"
#include "embedding/PluginRegistry.h"
#include "runner/MainWindow.h"
#include "runner/plugins/WindowManagerPlugin.h"
#include "support/EventWait.h"
#include "support/FakeHost.h"
#include "support/Screenshot.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <qpa/qplatformnativeinterface.h>

#include <gtest/gtest.h>

#include <optional>

namespace {

// The offscreen platform's screens, as its configuration sets them; a change is announced to
// the windows as a real display change would be.
QJsonObject screenConfiguration() {
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    const auto read = reinterpret_cast<QJsonObject (*)(QPlatformNativeInterface *)>(
        native->nativeResourceForIntegration("configuration"));
    return read ? read(native) : QJsonObject();
}

void setScreenConfiguration(const QJsonObject &configuration) {
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    const auto write = reinterpret_cast<void (*)(const QJsonObject &, QPlatformNativeInterface *)>(
        native->nativeResourceForIntegration("setConfiguration"));
    ASSERT_NE(write, nullptr) << "the offscreen platform cannot be configured";
    write(configuration, native);
}

QJsonObject screen(const char *name, int x, int height) {
    return {{"name", name}, {"x", x}, {"y", 0}, {"width", 1440}, {"height", height}, {"logicalDpi", 96}, {"dpr", 1}};
}

QScreen *screenNamed(const QString &name) {
    for (QScreen *screen : QGuiApplication::screens())
        if (screen->name() == name)
            return screen;
    return nullptr;
}

// The host's window driven by the App's window options through the host's real window plug-in,
// on a desk of two displays side by side: "tall" (1200 high) and "short" (768 high).
class WindowFitTest : public ::testing::Test {
protected:
    void SetUp() override {
        _saved = screenConfiguration();
        ASSERT_FALSE(_saved.isEmpty()) << "not the offscreen platform";
        setDesk(1200, 768);
        ASSERT_NE(screenNamed(QStringLiteral("tall")), nullptr);

        auto *view = new QLabel(QStringLiteral("页面"));
        view->setAlignment(Qt::AlignBottom | Qt::AlignHCenter);
        view->setObjectName(QStringLiteral("bottomTabs"));
        _window.setContent(view);
        _registry = std::make_unique<embed::PluginRegistry>(_host.ownSide(), view);
        WindowManagerPlugin::registerWithRegistrar(_registry->registrarForPlugin(QStringLiteral("WindowManagerPlugin")));
        // The window opens on the tall display.
        _window.move(100, 100);
        ASSERT_EQ(_window.screen()->name(), QStringLiteral("tall"));
        waitForTask(applyWindowOptions(&_window, [] { return false; }, &_fit));
        ASSERT_TRUE(_window.isVisible());
        ASSERT_EQ(_window.height(), 920);
    }
    void TearDown() override {
        _window.hide();
        setScreenConfiguration(_saved);
    }

    void setDesk(int tallHeight, int shortHeight) {
        QJsonObject configuration = _saved;
        configuration[QStringLiteral("screens")] = QJsonArray{screen("tall", 0, tallHeight), screen("short", 1440, shortHeight)};
        setScreenConfiguration(configuration);
    }

    QRect available() const { return _window.screen()->availableGeometry(); }

    // Waits until the window is fitted to its screen: the whole frame on it, the height pinned.
    bool fitted(int height) {
        return waitUntil([&] {
            return available().contains(_window.frameGeometry()) && _window.height() == height &&
                   _window.minimumHeight() == height && _window.maximumHeight() == height;
        });
    }
    std::string describe() const {
        const QRect frame = _window.frameGeometry();
        const QRect room = available();
        return QStringLiteral("frame %1,%2 %3x%4 on %5 %6,%7 %8x%9; limits %10..%11")
            .arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())
            .arg(_window.screen()->name()).arg(room.x()).arg(room.y()).arg(room.width()).arg(room.height())
            .arg(_window.minimumHeight()).arg(_window.maximumHeight())
            .toStdString();
    }
    int frameHeight() const { return _window.frameGeometry().height() - _window.height(); }

    QJsonObject _saved;
    FakeHost _host;
    std::unique_ptr<embed::PluginRegistry> _registry;
    MainWindow _window;
    WindowFit _fit;
};

TEST_F(WindowFitTest, TheScreensFreeAreaShrinksAndTheWindowShrinksWithIt) {
    setDesk(700, 768);
    const int height = 700 - frameHeight();
    EXPECT_TRUE(fitted(height)) << describe();
    EXPECT_EQ(_window.screen()->name(), QStringLiteral("tall"));

    // Room again: back to its designed height.
    setDesk(1200, 768);
    EXPECT_TRUE(fitted(920)) << describe();
}

TEST_F(WindowFitTest, MovedToAShorterScreenTheWholeWindowStaysOnIt) {
    // Dragged across: the top left corner lands on the short display, the bottom off its edge.
    _window.move(1440 + 200, 40);
    ASSERT_EQ(_window.screen()->name(), QStringLiteral("short"));
    const int height = 768 - frameHeight();
    EXPECT_TRUE(fitted(height)) << describe();
    saveScreenshot(&_window, QStringLiteral("window_on_short_screen"));

    _window.move(200, 40);
    ASSERT_EQ(_window.screen()->name(), QStringLiteral("tall"));
    EXPECT_TRUE(fitted(920)) << describe();
}

} // namespace

#include "runner/plugins/WindowManagerPlugin.h"

#include "runner/plugins/MethodArguments.h"

#include <QEvent>
#include <QScreen>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include <cmath>

void WindowManagerPlugin::registerWithRegistrar(embed::PluginRegistrar &registrar) {
    QWidget *view = registrar.view();
    new WindowManagerPlugin(registrar.messenger(), view ? view->window() : nullptr, view);
}

WindowManagerPlugin::WindowManagerPlugin(embed::BinaryMessenger &messenger, QWidget *window, QObject *parent)
    : QObject(parent),
      _channel(std::make_unique<embed::MethodChannel>(messenger, QString::fromLatin1(kChannel))),
      _window(window) {
    _channel->setMethodCallHandler([this](const embed::MethodCall &call, embed::MethodResult result) {
        handle(call, result);
    });
    if (_window)
        _window->installEventFilter(this);
}

WindowManagerPlugin::~WindowManagerPlugin() {
    if (_window)
        _window->removeEventFilter(this);
}

namespace {

std::optional<QSize> size(const embed::Value &map) {
    const auto width = arguments::number(map, "width");
    const auto height = arguments::number(map, "height");
    if (!width || !height || *width < 0 || *height < 0 || !std::isfinite(*width) || !std::isfinite(*height))
        return std::nullopt;
    return QSize(static_cast<int>(std::lround(*width)), static_cast<int>(std::lround(*height)));
}

// The App names the channels in full ("alpha", "red", "green", "blue"); the short names are
// taken as well.
std::optional<QColor> colour(const embed::Value &map) {
    int channels[4];
    const char *names[4] = {"alpha", "red", "green", "blue"};
    const char *shortNames[4] = {"a", "r", "g", "b"};
    const bool full = !map[QStringLiteral("alpha")].isNull();
    for (int i = 0; i < 4; ++i) {
        const auto value = arguments::number(map, full ? names[i] : shortNames[i]);
        if (!value || *value < 0 || *value > 255)
            return std::nullopt;
        channels[i] = static_cast<int>(*value);
    }
    return QColor(channels[1], channels[2], channels[3], channels[0]);
}

void setStateFlag(QWidget *window, Qt::WindowState flag, bool on) {
    const Qt::WindowStates state = window->windowState();
    window->setWindowState(on ? state | flag : state & ~flag);
}

} // namespace

void WindowManagerPlugin::handle(const embed::MethodCall &call, embed::MethodResult &result) {
    const QString &method = call.method;
    const embed::Value &args = call.arguments;
    const auto badArgs = [&](const QString &what) { result.error(arguments::kBadArgs, method + QStringLiteral(": ") + what); };
    if (!_window)
        return result.error(QStringLiteral("NO_WINDOW"), QStringLiteral("the window is gone"));

    if (method == QStringLiteral("ensureInitialized") || method == QStringLiteral("waitUntilReadyToShow")) {
        // The window exists before the App starts; there is nothing to wait for.
    } else if (method == QStringLiteral("show")) {
        _window->show();
    } else if (method == QStringLiteral("hide")) {
        _window->hide();
    } else if (method == QStringLiteral("focus")) {
        _window->raise();
        _window->activateWindow();
    } else if (method == QStringLiteral("minimize")) {
        setStateFlag(_window, Qt::WindowMinimized, true);
    } else if (method == QStringLiteral("restore")) {
        setStateFlag(_window, Qt::WindowMinimized, false);
    } else if (method == QStringLiteral("unmaximize")) {
        setStateFlag(_window, Qt::WindowMaximized, false);
    } else if (method == QStringLiteral("isMinimized")) {
        return result.success(_window->isMinimized());
    } else if (method == QStringLiteral("isMaximized")) {
        return result.success(_window->isMaximized());
    } else if (method == QStringLiteral("isFullScreen")) {
        return result.success(_window->isFullScreen());
    } else if (method == QStringLiteral("isVisible")) {
        return result.success(_window->isVisible());
    } else if (method == QStringLiteral("setTitleBarStyle")) {
        // The window manager of this desktop draws the title bar: it keeps its decorations.
        const auto style = arguments::text(args, "titleBarStyle");
        const embed::Value buttons = args[QStringLiteral("windowButtonVisibility")];
        if (!style || (!buttons.isNull() && !buttons.is<bool>()))
            return badArgs(QStringLiteral("expects {\"titleBarStyle\": text, \"windowButtonVisibility\": bool}"));
    } else if (method == QStringLiteral("setFullScreen")) {
        const auto fullScreen = arguments::flag(args, "isFullScreen");
        if (!fullScreen)
            return badArgs(QStringLiteral("expects {\"isFullScreen\": bool}"));
        setStateFlag(_window, Qt::WindowFullScreen, *fullScreen);
    } else if (method == QStringLiteral("setSize") || method == QStringLiteral("setMinimumSize") ||
               method == QStringLiteral("setMaximumSize")) {
        const auto wanted = size(args);
        if (!wanted)
            return badArgs(QStringLiteral("expects {\"width\": number, \"height\": number}, neither negative"));
        if (method == QStringLiteral("setSize"))
            _window->resize(*wanted);
        else if (method == QStringLiteral("setMinimumSize"))
            _window->setMinimumSize(*wanted);
        else
            _window->setMaximumSize(*wanted);
    } else if (method == QStringLiteral("center")) {
        center();
    } else if (method == QStringLiteral("setBackgroundColor")) {
        const auto wanted = colour(args);
        if (!wanted)
            return badArgs(QStringLiteral("expects {\"alpha\", \"red\", \"green\", \"blue\"}, each 0 to 255"));
        // A window here cannot be see-through; the pages paint their own background over the white.
        if (wanted->alpha() != 0) {
            QPalette palette = _window->palette();
            palette.setColor(QPalette::Window, QColor(wanted->red(), wanted->green(), wanted->blue()));
            _window->setPalette(palette);
        }
    } else if (method == QStringLiteral("setSkipTaskbar")) {
        const auto skip = arguments::flag(args, "isSkipTaskbar");
        if (!skip)
            return badArgs(QStringLiteral("expects {\"isSkipTaskbar\": bool}"));
        setSkipTaskbar(*skip);
    } else if (method == QStringLiteral("setTitle")) {
        const auto title = arguments::text(args, "title");
        if (!title)
            return badArgs(QStringLiteral("expects {\"title\": text}"));
        _window->setWindowTitle(*title);
    } else if (method == QStringLiteral("startDragging")) {
        if (QWindow *handle = _window->windowHandle())
            handle->startSystemMove();
    } else {
        return result.notImplemented();
    }
    result.success();
}

void WindowManagerPlugin::setSkipTaskbar(bool skip) {
    const Qt::WindowType type = skip ? Qt::Tool : Qt::Window;
    if (_window->windowType() == type)
        return;
    // New window flags re-create the native window, which hides it.
    const bool wasVisible = _window->isVisible();
    _window->setWindowFlags((_window->windowFlags() & ~Qt::WindowType_Mask) | type);
    if (wasVisible)
        _window->show();
}

void WindowManagerPlugin::center() {
    QScreen *screen = _window->screen();
    if (!screen)
        return;
    QRect frame = _window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    _window->move(frame.topLeft());
}

void WindowManagerPlugin::sendEvent(const char *eventName) {
    const embed::ValueMap arguments{{QStringLiteral("eventName"), QString::fromLatin1(eventName)}};
    _channel->invokeMethod(QStringLiteral("onEvent"), arguments);
}

bool WindowManagerPlugin::eventFilter(QObject *watched, QEvent *event) {
    if (watched != _window)
        return false;
    switch (event->type()) {
    case QEvent::Close:
        sendEvent("close");
        break;
    case QEvent::WindowActivate:
        sendEvent("focus");
        break;
    case QEvent::WindowDeactivate:
        sendEvent("blur");
        break;
    case QEvent::Resize:
        sendEvent("resize");
        sendEvent("resized");
        break;
    case QEvent::Move:
        sendEvent("move");
        sendEvent("moved");
        break;
    case QEvent::WindowStateChange: {
        const Qt::WindowStates before = static_cast<QWindowStateChangeEvent *>(event)->oldState();
        const Qt::WindowStates now = _window->windowState();
        const auto changed = [&](Qt::WindowState flag) { return (before & flag) != (now & flag); };
        if (changed(Qt::WindowMinimized))
            sendEvent(now & Qt::WindowMinimized ? "minimize" : "restore");
        if (changed(Qt::WindowMaximized))
            sendEvent(now & Qt::WindowMaximized ? "maximize" : "unmaximize");
        if (changed(Qt::WindowFullScreen))
            sendEvent(now & Qt::WindowFullScreen ? "enter-full-screen" : "leave-full-screen");
        break;
    }
    default:
        break;
    }
    return false;
}

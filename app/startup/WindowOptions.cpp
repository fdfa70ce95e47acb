#include "startup/WindowOptions.h"

#include "desktop/plugins/WindowManager.h"
#include "foundation/AppLogger.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"

#include <QScreen>
#include <QStyle>
#include <QWindow>

#include <algorithm>
#include <utility>
#include <vector>

using embed::Value;
using embed::ValueMap;

namespace {

constexpr int kWidth = 500;
constexpr int kDesignedHeight = 920;

Value size(double width, double height) {
    return ValueMap{{Value("width"), Value(width)}, {Value("height"), Value(height)}};
}

} // namespace

QCoro::Task<Value> windowOption(QString method, Value arguments) {
    try {
        auto calling = WindowManager::instance().call(method, std::move(arguments));
        Value result = co_await std::move(calling);
        co_return result;
    } catch (...) {
        AppLogger::getInstance().error(QStringLiteral("窗口设置失败: ") + method, errorText(std::current_exception()));
    }
    co_return Value();
}

// A frame the window system has not told yet is taken as a title bar.
int fittedWindowHeight(QWidget *window) {
    QScreen *screen = window ? window->screen() : nullptr;
    if (!screen)
        return kDesignedHeight;
    int frame = window->frameGeometry().height() - window->height();
    if (frame <= 0 && !window->windowFlags().testFlag(Qt::FramelessWindowHint))
        frame = window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window);
    const int room = screen->availableGeometry().height() - frame;
    return room > 0 ? std::min(kDesignedHeight, room) : kDesignedHeight;
}

void WindowFit::follow(QWidget *window) {
    QWindow *handle = window ? window->windowHandle() : nullptr;
    if (!handle || _window)
        return;
    _window = window;
    connect(handle, &QWindow::screenChanged, this, [this](QScreen *screen) {
        watch(screen);
        screenChanged();
    });
    watch(handle->screen());
}

void WindowFit::watch(QScreen *screen) {
    disconnect(_screenArea);
    if (screen)
        _screenArea = connect(screen, &QScreen::availableGeometryChanged, this, [this] { screenChanged(); });
}

void WindowFit::screenChanged() {
    if (_fitting) {
        _again = true;
        return;
    }
    _fitting = true;
    QPointer<WindowFit> self(this);
    startDetached(QStringLiteral("窗口适配屏幕"), [self]() -> QCoro::Task<void> {
        if (self)
            co_await self->refit();
    });
}

// Changes that come while the calls are on their way are fitted in the next round.
QCoro::Task<void> WindowFit::refit() {
    QPointer<WindowFit> self(this);
    do {
        _again = false;
        QWidget *window = _window;
        if (!window)
            break;
        const int height = fittedWindowHeight(window);
        const int current = window->height();
        std::vector<std::pair<QString, Value>> calls;
        if (height != current || window->minimumHeight() != height || window->maximumHeight() != height) {
            // The limits move apart before they meet again, so neither holds the new size back:
            // a shrinking window lowers its minimum first, a growing one raises its maximum.
            if (height < current)
                calls = {{QStringLiteral("setMinimumSize"), size(kWidth, height)}, {QStringLiteral("setMaximumSize"), size(kWidth, height)}};
            else
                calls = {{QStringLiteral("setMaximumSize"), size(kWidth, height)}, {QStringLiteral("setMinimumSize"), size(kWidth, height)}};
            calls.emplace_back(QStringLiteral("setSize"), size(kWidth, height));
        }
        for (const auto &[method, arguments] : calls) {
            auto calling = windowOption(method, arguments);
            co_await std::move(calling);
            if (!self)
                co_return;
        }
        window = _window;
        QScreen *screen = window ? window->screen() : nullptr;
        if (screen && !screen->availableGeometry().contains(window->frameGeometry())) {
            auto centring = windowOption(QStringLiteral("center"));
            co_await std::move(centring);
            if (!self)
                co_return;
        }
    } while (_again);
    _fitting = false;
}

QCoro::Task<void> applyWindowOptions(QPointer<QWidget> window, std::function<bool()> quitting, QPointer<WindowFit> fit) {
    const std::vector<std::pair<QString, Value>> steps = {
        {QStringLiteral("waitUntilReadyToShow"), Value()},
        {QStringLiteral("setTitleBarStyle"),
         ValueMap{{Value("titleBarStyle"), Value("hidden")}, {Value("windowButtonVisibility"), Value(true)}}},
    };
    for (const auto &[method, arguments] : steps) {
        auto calling = windowOption(method, arguments);
        co_await std::move(calling);
    }
    // Out of full screen, maximised or minimised states, where the window is in one.
    const std::vector<std::pair<QString, QString>> states = {
        {QStringLiteral("isFullScreen"), QStringLiteral("setFullScreen")},
        {QStringLiteral("isMaximized"), QStringLiteral("unmaximize")},
        {QStringLiteral("isMinimized"), QStringLiteral("restore")},
    };
    for (const auto &[query, leave] : states) {
        auto asking = windowOption(query);
        const Value state = co_await std::move(asking);
        if (state.is<bool>() && state.get<bool>()) {
            const Value arguments = leave == QStringLiteral("setFullScreen") ? Value(ValueMap{{Value("isFullScreen"), Value(false)}})
                                                                             : Value();
            auto leaving = windowOption(leave, arguments);
            co_await std::move(leaving);
        }
    }
    const int height = fittedWindowHeight(window);
    const std::vector<std::pair<QString, Value>> shape = {
        {QStringLiteral("setSize"), size(kWidth, height)},
        {QStringLiteral("center"), Value()},
        {QStringLiteral("setMinimumSize"), size(kWidth, height)},
        {QStringLiteral("setMaximumSize"), size(kWidth, height)},
        {QStringLiteral("setBackgroundColor"),
         ValueMap{{Value("alpha"), Value(0)}, {Value("red"), Value(0)}, {Value("green"), Value(0)}, {Value("blue"), Value(0)}}},
        {QStringLiteral("setSkipTaskbar"), ValueMap{{Value("isSkipTaskbar"), Value(false)}}},
        {QStringLiteral("setTitle"), ValueMap{{Value("title"), Value("Ruvenza")}}},
    };
    for (const auto &[method, arguments] : shape) {
        auto calling = windowOption(method, arguments);
        co_await std::move(calling);
    }
    for (const QString &method : {QStringLiteral("show"), QStringLiteral("focus")}) {
        if (quitting())
            co_return;
        auto calling = windowOption(method);
        co_await std::move(calling);
    }
    if (fit && window)
        fit->follow(window);
}

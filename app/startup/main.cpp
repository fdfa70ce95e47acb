#include "startup/main.h"

#include "desktop/AppWindowExtManager.h"
#include "desktop/AppWindowListener.h"
#include "desktop/TrayManagerWrapper.h"
#include "desktop/plugins/HostConnection.h"
#include "desktop/plugins/WindowManager.h"
#include "embedding/AppEntryPoint.h"
#include "foundation/AppLogger.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"
#include "modules/dashboard/bindings/DashboardBinding.h"
#include "network/ErrorHandlerService.h"
#include "routes/DependencyContainer.h"
#include "startup/AppInitializer.h"
#include "startup/MyApp.h"
#include "startup/ShutdownHandler.h"
#include "widgets/AppErrorDialogPresenter.h"
#include "widgets/PasswordDialog.h"

#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QWidget>

#include <algorithm>
#include <functional>

std::shared_ptr<AppInitializer> appInitializer;
std::unique_ptr<AppWindowListener> appWindowListener;

namespace {

using embed::Value;
using embed::ValueMap;

// What lives exactly as long as the root view: the dialogs the engine opens through its
// interfaces and the quit handling. Unregistered when the view goes.
class EntryScope : public QObject {
public:
    explicit EntryScope(QObject *rootView) : QObject(rootView), shutdown(new ShutdownHandler(this)) {
        PasswordPrompt::setCurrent(&passwordDialog);
        ErrorHandlerService::instance().setDialogPresenter(&errorDialog);
    }
    ~EntryScope() override {
        if (PasswordPrompt::current() == &passwordDialog)
            PasswordPrompt::setCurrent(nullptr);
        ErrorHandlerService::instance().setDialogPresenter(nullptr);
    }

    PasswordDialog passwordDialog;
    AppErrorDialogPresenter errorDialog;
    ShutdownHandler *shutdown;
};

Value size(double width, double height) {
    return ValueMap{{Value("width"), Value(width)}, {Value("height"), Value(height)}};
}

// One window-option call; a refusal is logged and the next one is still sent.
QCoro::Task<Value> guardedCall(QString method, Value arguments = {}) {
    try {
        auto calling = WindowManager::instance().call(method, std::move(arguments));
        Value result = co_await std::move(calling);
        co_return result;
    } catch (...) {
        AppLogger::getInstance().error(QStringLiteral("窗口设置失败: ") + method, errorText(std::current_exception()));
    }
    co_return Value();
}

// The window's height: 920 where the screen has room, else the screen's free height less the
// window's frame, so that the whole window, the bottom tabs included, stays on a short screen
// (the pages scroll). A frame the window system has not told yet is taken as a title bar.
int windowHeight(QWidget *window) {
    constexpr int kDesigned = 920;
    QScreen *screen = window ? window->screen() : nullptr;
    if (!screen)
        return kDesigned;
    int frame = window->frameGeometry().height() - window->height();
    if (frame <= 0 && !window->windowFlags().testFlag(Qt::FramelessWindowHint))
        frame = window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window);
    const int room = screen->availableGeometry().height() - frame;
    return room > 0 ? std::min(kDesigned, room) : kDesigned;
}

// The one window's fixed shape, then show and focus it (whatever was refused before), unless a
// quit has begun meanwhile: a client on its way out shows no window.
QCoro::Task<void> applyWindowOptions(QPointer<QWidget> window, std::function<bool()> quitting) {
    const std::vector<std::pair<QString, Value>> steps = {
        {QStringLiteral("waitUntilReadyToShow"), Value()},
        {QStringLiteral("setTitleBarStyle"),
         ValueMap{{Value("titleBarStyle"), Value("hidden")}, {Value("windowButtonVisibility"), Value(true)}}},
    };
    for (const auto &[method, arguments] : steps) {
        auto calling = guardedCall(method, arguments);
        co_await std::move(calling);
    }
    // Out of full screen, maximised or minimised states, where the window is in one.
    const std::vector<std::pair<QString, QString>> states = {
        {QStringLiteral("isFullScreen"), QStringLiteral("setFullScreen")},
        {QStringLiteral("isMaximized"), QStringLiteral("unmaximize")},
        {QStringLiteral("isMinimized"), QStringLiteral("restore")},
    };
    for (const auto &[query, leave] : states) {
        auto asking = guardedCall(query);
        const Value state = co_await std::move(asking);
        if (state.is<bool>() && state.get<bool>()) {
            const Value arguments = leave == QStringLiteral("setFullScreen") ? Value(ValueMap{{Value("isFullScreen"), Value(false)}})
                                                                             : Value();
            auto leaving = guardedCall(leave, arguments);
            co_await std::move(leaving);
        }
    }
    const int height = windowHeight(window);
    const std::vector<std::pair<QString, Value>> shape = {
        {QStringLiteral("setSize"), size(500, height)},
        {QStringLiteral("center"), Value()},
        {QStringLiteral("setMinimumSize"), size(500, height)},
        {QStringLiteral("setMaximumSize"), size(500, height)},
        {QStringLiteral("setBackgroundColor"),
         ValueMap{{Value("alpha"), Value(0)}, {Value("red"), Value(0)}, {Value("green"), Value(0)}, {Value("blue"), Value(0)}}},
        {QStringLiteral("setSkipTaskbar"), ValueMap{{Value("isSkipTaskbar"), Value(false)}}},
        {QStringLiteral("setTitle"), ValueMap{{Value("title"), Value("Ruvenza")}}},
    };
    for (const auto &[method, arguments] : shape) {
        auto calling = guardedCall(method, arguments);
        co_await std::move(calling);
    }
    for (const QString &method : {QStringLiteral("show"), QStringLiteral("focus")}) {
        if (quitting())
            co_return;
        auto calling = guardedCall(method);
        co_await std::move(calling);
    }
}

QCoro::Task<void> runMain(QPointer<MyApp> app, QPointer<ShutdownHandler> shutdown) {
    appInitializer = std::make_shared<AppInitializer>();
    const std::shared_ptr<AppInitializer> initializer = appInitializer;

    // Every quit path is live before start-up is awaited: a quit during start-up runs once the
    // start-up has settled instead of being lost.
    const auto quit = [shutdown] {
        if (shutdown)
            shutdown->requestQuit();
    };
    if (shutdown)
        shutdown->setInitializer(initializer);
    TrayManagerWrapper::getInstance().addTrayEventCallback([quit](const TrayEvent &) { quit(); });
    AppWindowExtManager::getInstance().onShouldTerminateCallback = quit;

    auto starting = initializer->initialize();
    co_await std::move(starting);

    auto initializing = guardedCall(QStringLiteral("ensureInitialized"));
    co_await std::move(initializing);

    // Shown and focused whatever was refused, without holding up the pages.
    const auto quitting = [shutdown] { return shutdown && shutdown->isQuitting(); };
    QPointer<QWidget> window = app ? app->window() : nullptr;
    startDetached(QStringLiteral("窗口设置"), [window, quitting] { return applyWindowOptions(window, quitting); });

    appWindowListener = std::make_unique<AppWindowListener>();
    WindowManager::instance().addListener(appWindowListener.get());

    if (app && !quitting())
        app->run();
}

} // namespace

extern "C" Q_DECL_EXPORT void ruvena_app_main(const embed::AppLaunch *launch) {
    HostConnection::attach(launch->messenger);
    // The start-up object goes into the container beside the dashboard's controller here, where it
    // was made: the pages never reach up to the entry point for it.
    const auto initialBinding = [] {
        DashboardBinding::dependencies();
        if (appInitializer)
            DependencyContainer::instance().put<AppInitializer>(appInitializer);
    };
    auto *app = new MyApp(launch->rootView, MyApp::Options{AppPages::initial, initialBinding});
    // Before start-up: a dialog asked for during it is seen once the window shows.
    auto *scope = new EntryScope(launch->rootView);
    startDetached(QStringLiteral("应用启动"), [app = QPointer<MyApp>(app), shutdown = QPointer<ShutdownHandler>(scope->shutdown)] {
        return runMain(app, shutdown);
    });
}

#include "startup/main.h"

#include "desktop/AppWindowExtManager.h"
#include "desktop/AppWindowListener.h"
#include "desktop/TrayManagerWrapper.h"
#include "desktop/plugins/HostConnection.h"
#include "desktop/plugins/WindowManager.h"
#include "embedding/AppEntryPoint.h"
#include "foundation/Detached.h"
#include "modules/dashboard/bindings/DashboardBinding.h"
#include "network/ErrorHandlerService.h"
#include "routes/DependencyContainer.h"
#include "startup/AppInitializer.h"
#include "startup/MyApp.h"
#include "startup/ShutdownHandler.h"
#include "startup/WindowOptions.h"
#include "widgets/AppErrorDialogPresenter.h"
#include "widgets/PasswordDialog.h"

#include <QPointer>
#include <QWidget>

#include <functional>

std::shared_ptr<AppInitializer> appInitializer;
std::unique_ptr<AppWindowListener> appWindowListener;

namespace {

// What lives exactly as long as the root view: the dialogs the engine opens through its
// interfaces and the quit handling. Unregistered when the view goes.
class EntryScope : public QObject {
public:
    explicit EntryScope(QObject *rootView)
        : QObject(rootView), shutdown(new ShutdownHandler(this)), windowFit(new WindowFit(this)) {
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
    WindowFit *windowFit;
};

QCoro::Task<void> runMain(QPointer<MyApp> app, QPointer<ShutdownHandler> shutdown, QPointer<WindowFit> fit) {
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

    auto initializing = windowOption(QStringLiteral("ensureInitialized"));
    co_await std::move(initializing);

    // Shown and focused whatever was refused, without holding up the pages.
    const auto quitting = [shutdown] { return shutdown && shutdown->isQuitting(); };
    QPointer<QWidget> window = app ? app->window() : nullptr;
    startDetached(QStringLiteral("窗口设置"), [window, quitting, fit] { return applyWindowOptions(window, quitting, fit); });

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
    startDetached(QStringLiteral("应用启动"), [app = QPointer<MyApp>(app), shutdown = QPointer<ShutdownHandler>(scope->shutdown),
                                            fit = QPointer<WindowFit>(scope->windowFit)] { return runMain(app, shutdown, fit); });
}

#include "embedding/ViewController.h"
#include "runner/GeneratedPluginRegistrant.h"
#include "runner/HostApplication.h"
#include "runner/InstanceLock.h"
#include "runner/InstanceSignals.h"
#include "runner/MainWindow.h"
#include "runner/SignalPipe.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace {

// How long a second copy waits for the running one to answer before it gives up.
constexpr int kHandOverTimeoutMs = 3000;

void report(const QString &line) {
    std::fprintf(stderr, "RuvenaMac: %s\n", qUtf8Printable(line));
    std::fflush(stderr);
}

// A second copy never loads the App: it asks the running copy to come to the front, waits a
// little for its answer, and leaves the running copy's core, files and system proxy alone.
int handOverToRunningCopy(InstanceSignals &instanceSignals, SignalPipe &termination) {
    report(QStringLiteral("the client is already running; bringing it to the front"));
    if (!instanceSignals.isConnected())
        return 0;
    QEventLoop loop;
    bool answered = false;
    QObject::connect(&instanceSignals, &InstanceSignals::terminateAppReceived, &loop, [&] {
        answered = true;
        loop.quit();
    });
    QObject::connect(&termination, &SignalPipe::signalled, &loop, &QEventLoop::quit);
    QTimer::singleShot(kHandOverTimeoutMs, &loop, &QEventLoop::quit);
    instanceSignals.post(InstanceSignals::kOpenApp);
    loop.exec();
    if (!answered)
        report(QStringLiteral("the running copy did not answer"));
    return 0;
}

} // namespace

int main(int argc, char *argv[]) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    // Caught from here on: a request to quit that comes while the App starts waits in the pipe
    // and is handed over at the first turn of the loop, when the App listens for it.
    SignalPipe termination({SIGTERM, SIGINT, SIGHUP});

    InstanceSignals instanceSignals;
    if (!instanceSignals.isConnected())
        report(QStringLiteral("no session bus (%1); another copy cannot bring this one to the front")
                   .arg(instanceSignals.lastError()));

    InstanceLock lock(InstanceLock::defaultPath());
    if (!lock.tryLock())
        return handOverToRunningCopy(instanceSignals, termination);
    if (!lock.errorString().isEmpty())
        report(QStringLiteral("running without the single-instance lock: ") + lock.errorString());

    MainWindow window;
    const QString appLibrary = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("libApp.so"));
    embed::ViewController controller(appLibrary, &window);
    if (!controller.isRunning()) {
        report(QStringLiteral("cannot start the App from %1: %2").arg(appLibrary, controller.errorString()));
        return 1;
    }
    window.setContent(controller.view());
    registerGeneratedPlugins(controller);

    HostApplication host(instanceSignals);
    QObject::connect(&termination, &SignalPipe::signalled, &host, &HostApplication::requestTerminate);
    QObject::connect(&window, &MainWindow::closed, &host, &HostApplication::requestTerminate);
    host.didFinishLaunching();
    return application.exec();
}

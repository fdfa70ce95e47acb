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

// How long a second copy waits for the running one. A running copy answers at once; one that is
// quitting does not answer and ends within the App's shutdown bound (its clean-up is abandoned
// after 20 s), which frees the lock.
constexpr int kRunningCopyBoundMs = 25000;
// How often a waiting copy tries the lock again.
constexpr int kLockRetryMs = 100;

void report(const QString &line) {
    std::fprintf(stderr, "RuvenaMac: %s\n", qUtf8Printable(line));
    std::fflush(stderr);
}

// A second copy never loads the App while another runs: it asks the running copy to come to the
// front and leaves on its answer, touching none of that copy's core, files or system proxy. A
// copy that is quitting does not answer; once it has ended its lock is free, and this copy takes
// it and starts. True when the lock was taken.
bool waitForRunningCopy(InstanceSignals &instanceSignals, SignalPipe &termination, InstanceLock &lock) {
    report(QStringLiteral("the client is already running; bringing it to the front"));
    QEventLoop loop;
    bool answered = false;
    bool locked = false;
    QObject::connect(&instanceSignals, &InstanceSignals::terminateAppReceived, &loop, [&] {
        answered = true;
        loop.quit();
    });
    QObject::connect(&termination, &SignalPipe::signalled, &loop, &QEventLoop::quit);
    QTimer retry;
    QObject::connect(&retry, &QTimer::timeout, &loop, [&] {
        if (lock.tryLock()) {
            locked = true;
            loop.quit();
        }
    });
    retry.start(kLockRetryMs);
    QTimer::singleShot(kRunningCopyBoundMs, &loop, &QEventLoop::quit);
    instanceSignals.post(InstanceSignals::kOpenApp);
    loop.exec();
    if (locked) {
        report(QStringLiteral("the other copy has ended; starting"));
        return true;
    }
    if (!answered)
        report(QStringLiteral("the running copy did not answer"));
    return false;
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
    if (!lock.tryLock() && !waitForRunningCopy(instanceSignals, termination, lock))
        return 0;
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

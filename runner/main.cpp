#include "embedding/ViewController.h"
#include "runner/GeneratedPluginRegistrant.h"
#include "runner/HostApplication.h"
#include "runner/InstanceLock.h"
#include "runner/InstanceSignals.h"
#include "runner/MainWindow.h"
#include "runner/RunningCopyWait.h"
#include "runner/SignalPipe.h"

#include <QApplication>
#include <QDir>

#include <csignal>
#include <cstdio>

namespace {

void report(const QString &line) {
    std::fprintf(stderr, "RuvenaMac: %s\n", qUtf8Printable(line));
    std::fflush(stderr);
}

// True when this copy may start: the lock was taken after the running copy ended.
bool waitForRunningCopy(InstanceSignals &instanceSignals, SignalPipe &termination, InstanceLock &lock) {
    report(QStringLiteral("the client is already running; bringing it to the front"));
    const RunningCopyWait::Outcome outcome = RunningCopyWait(instanceSignals, termination, lock).run();
    if (outcome == RunningCopyWait::Outcome::locked) {
        report(QStringLiteral("the other copy has ended; starting"));
        return true;
    }
    if (outcome == RunningCopyWait::Outcome::gaveUp)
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

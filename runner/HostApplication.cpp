#include "runner/HostApplication.h"

#include "runner/InstanceSignals.h"
#include "runner/MainWindow.h"
#include "runner/plugins/WindowExtPlugin.h"

#include <QApplication>

#include <cstdio>

HostApplication::HostApplication(InstanceSignals &instanceSignals, QObject *parent)
    : QObject(parent), _signals(instanceSignals) {}

void HostApplication::didFinishLaunching() {
    connect(&_signals, &InstanceSignals::openAppReceived, this, &HostApplication::handleLaunchNotification);
    connect(&_signals, &InstanceSignals::terminateAppReceived, this, &HostApplication::requestTerminate);
    connect(qApp, &QCoreApplication::aboutToQuit, &_signals, &InstanceSignals::stopListening);
    _signals.post(InstanceSignals::kOpenApp);
}

void HostApplication::requestTerminate() {
    if (WindowExtPlugin *windowExt = WindowExtPlugin::instance())
        windowExt->notifyShouldTerminate();
}

bool HostApplication::handleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows)
        bringWindowsToFront();
    return true;
}

void HostApplication::handleLaunchNotification() {
    // A copy that quits does not answer: the new one takes over once this process has ended,
    // instead of leaving for a copy that is about to go.
    const WindowExtPlugin *windowExt = WindowExtPlugin::instance();
    if (windowExt && windowExt->appTerminating()) {
        std::fprintf(stderr, "RuvenaMac: another copy started while this one quits; it runs once this one has ended\n");
        std::fflush(stderr);
        return;
    }
    bringWindowsToFront();
    _signals.post(InstanceSignals::kTerminateApp);
}

void HostApplication::bringWindowsToFront() {
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *widget : windows) {
        auto *window = qobject_cast<MainWindow *>(widget);
        if (!window)
            continue;
        window->show();
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        window->raise();
        window->activateWindow();
    }
}

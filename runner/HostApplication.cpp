#include "runner/HostApplication.h"

#include "runner/InstanceSignals.h"
#include "runner/MainWindow.h"
#include "runner/plugins/WindowExtPlugin.h"

#include <QApplication>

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

#include "desktop/AppLifecycle.h"

#include <QGuiApplication>

AppLifecycle &AppLifecycle::instance() {
    static AppLifecycle *lifecycle = new AppLifecycle;
    return *lifecycle;
}

AppLifecycle::AppLifecycle()
    : _state(QGuiApplication::applicationState()), _wasActive(_state == Qt::ApplicationActive) {
    if (auto *app = qGuiApp)
        connect(app, &QGuiApplication::applicationStateChanged, this, &AppLifecycle::stateChanged);
}

void AppLifecycle::stateChanged(Qt::ApplicationState state) {
    const Qt::ApplicationState previous = _state;
    _state = state;
    if (state != Qt::ApplicationActive || previous == Qt::ApplicationActive)
        return;
    if (_wasActive)
        Q_EMIT resumed();
    _wasActive = true;
}

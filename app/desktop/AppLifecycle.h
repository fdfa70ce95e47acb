#pragma once

#include <QObject>

// Tells pages when the application comes back to the foreground: it becomes active again after
// having been active and then not. The first activation at start-up is not a return.
class AppLifecycle : public QObject {
    Q_OBJECT
public:
    // The one that follows the application; tests may make their own.
    static AppLifecycle &instance();
    AppLifecycle();

    // Fed by the application's state changes; tests call it to play a state change.
    void stateChanged(Qt::ApplicationState state);

Q_SIGNALS:
    void resumed();

private:
    Qt::ApplicationState _state;
    bool _wasActive;
};

#pragma once

#include <QObject>

class InstanceSignals;

// The host's application delegate. It holds no logic of the client: every request to quit goes
// to the App, which shuts down and ends the process itself, and a second copy of the client only
// brings this one's windows to the front. Once the App has begun to quit, a second copy gets no
// answer: it starts by itself when this process has ended.
class HostApplication : public QObject {
    Q_OBJECT
public:
    explicit HostApplication(InstanceSignals &instanceSignals, QObject *parent = nullptr);

    // Start listening to other copies and announce this one.
    void didFinishLaunching();

    // Hands a request to quit to the App (window closed, a signal, another copy): one
    // "shouldTerminate" per request when the window extension is registered, else nothing.
    // The host never quits by itself.
    void requestTerminate();

    // The Dock icon was clicked: brings back hidden windows. Always true.
    bool handleReopen(bool hasVisibleWindows);

private:
    void handleLaunchNotification();
    void bringWindowsToFront();

    InstanceSignals &_signals;
};

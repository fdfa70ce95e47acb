#pragma once

#include <QObject>

#include <memory>

class AppInitializer;

// The one way out of the client for every quit path (the tray's "退出", the host's terminate
// request, Ctrl+Q, which is Command+Q on macOS): the first request closes every open dialog
// without a value, tells the host that the App quits, runs the shutdown routine and then ends
// the process with 0, once; requests while it runs are ignored. While it lives it
// catches the quit key application-wide, whatever has the focus, dialogs included; a held key's
// repeats do not count.
class ShutdownHandler : public QObject {
    Q_OBJECT
public:
    explicit ShutdownHandler(QObject *parent = nullptr);
    ~ShutdownHandler() override;

    // Set by the entry point right after the initializer is built; a request before that waits
    // for it.
    void setInitializer(std::shared_ptr<AppInitializer> initializer);
    void requestQuit();
    bool isQuitting() const { return _quitting; }

    static bool isQuitKey(const QEvent *event);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void start();

    std::shared_ptr<AppInitializer> _initializer;
    bool _quitting = false;
    bool _started = false;
};

#pragma once

#include "embedding/AppEntryPoint.h"
#include "embedding/MessengerLink.h"
#include "embedding/PluginRegistry.h"

#include <QLibrary>
#include <QPointer>
#include <QString>

#include <memory>

class QWidget;

namespace embed {

// Starts the App inside the host: makes the root view and the messenger pair, loads the App
// library, runs its entry point with the App's side of the messenger, and serves as the
// registry through which the host registers its plug-ins on the host's side.
class ViewController : public PluginRegistry {
public:
    // Loads appLibraryPath and runs its entry point. isRunning() tells whether that worked;
    // errorString() says why not.
    explicit ViewController(const QString &appLibraryPath, QWidget *parentView = nullptr);
    ~ViewController() override;

    QWidget *view() const { return _view; }
    BinaryMessenger &messenger() { return _link->hostSide(); }
    bool isRunning() const { return _running; }
    QString errorString() const { return _error; }

private:
    ViewController(std::unique_ptr<MessengerLink> link, QWidget *view, const QString &appLibraryPath);

    std::unique_ptr<MessengerLink> _link;
    QPointer<QWidget> _view;
    QLibrary _library;
    AppLaunch _launch;
    bool _running = false;
    QString _error;
};

} // namespace embed

#include "embedding/ViewController.h"

#include <QWidget>

namespace embed {

ViewController::ViewController(const QString &appLibraryPath, QWidget *parentView)
    : ViewController(std::make_unique<MessengerLink>(), new QWidget(parentView), appLibraryPath) {}

ViewController::ViewController(std::unique_ptr<MessengerLink> link, QWidget *view, const QString &appLibraryPath)
    : PluginRegistry(link->hostSide(), view), _link(std::move(link)), _view(view) {
    _view->setObjectName(QStringLiteral("appRootView"));
    _library.setFileName(appLibraryPath);
    if (!_library.load()) {
        _error = _library.errorString();
        return;
    }
    const auto entry = reinterpret_cast<AppEntryPoint>(_library.resolve(kAppEntryPointSymbol));
    if (!entry) {
        _error = _library.errorString();
        return;
    }
    _launch.messenger = &_link->appSide();
    _launch.rootView = _view;
    entry(&_launch);
    _running = true;
}

// The App library stays loaded: code of it may still sit on the stack or in queued events
// while the process ends.
ViewController::~ViewController() {
    if (_view && !_view->parent())
        delete _view;
}

} // namespace embed

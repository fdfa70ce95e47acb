#include "startup/ShutdownHandler.h"

#include "desktop/plugins/WindowExtManager.h"
#include "foundation/AppLogger.h"
#include "foundation/Detached.h"
#include "foundation/ProcessExit.h"
#include "startup/AppInitializer.h"
#include "widgets/DialogHost.h"

#include <QCoreApplication>
#include <QKeyEvent>

ShutdownHandler::ShutdownHandler(QObject *parent) : QObject(parent) {
    QCoreApplication::instance()->installEventFilter(this);
}

ShutdownHandler::~ShutdownHandler() {
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

void ShutdownHandler::setInitializer(std::shared_ptr<AppInitializer> initializer) {
    _initializer = std::move(initializer);
    if (_quitting && !_started)
        start();
}

void ShutdownHandler::requestQuit() {
    if (_quitting)
        return;
    _quitting = true;
    // The host stops answering other copies: one started from now on runs once this one ends.
    WindowExtManager::instance().notifyTerminating();
    // Nothing waits on the user any more: each open dialog closes without a value, as a route
    // change does, so a task waiting on one (the administrator password) ends at once instead
    // of holding the quit for its whole time-out.
    if (DialogHost *dialogs = DialogHost::current())
        dialogs->closeAll();
    if (_initializer)
        start();
}

void ShutdownHandler::start() {
    _started = true;
    // The routine owns its share of the initializer: it runs to the end whatever goes away.
    startDetached(QStringLiteral("退出应用"), [initializer = _initializer]() -> QCoro::Task<void> {
        auto cleaning = initializer->saveAndCleanup();
        co_await std::move(cleaning);
        ProcessExit::exit(0);
    });
}

bool ShutdownHandler::isQuitKey(const QEvent *event) {
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto *key = static_cast<const QKeyEvent *>(event);
    return key->key() == Qt::Key_Q && (key->modifiers() & Qt::ControlModifier) && !key->isAutoRepeat();
}

bool ShutdownHandler::eventFilter(QObject *, QEvent *event) {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Q &&
        (static_cast<QKeyEvent *>(event)->modifiers() & Qt::ControlModifier)) {
        // Taken here, before any widget: a repeat of the held key is swallowed too.
        if (isQuitKey(event)) {
            AppLogger::getInstance().info(QStringLiteral("快捷键退出应用"));
            requestQuit();
        }
        return true;
    }
    return false;
}

#include "desktop/TrayManagerWrapper.h"

#include "desktop/plugins/WindowManager.h"
#include "foundation/AppIdentity.h"
#include "foundation/AppLogger.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"
#include "foundation/PathManager.h"
#include "foundation/ProcessExit.h"

#include <memory>

namespace {

std::unique_ptr<TrayManagerWrapper> &slot() {
    static std::unique_ptr<TrayManagerWrapper> wrapper;
    return wrapper;
}

} // namespace

TrayManagerWrapper &TrayManagerWrapper::getInstance() {
    auto &wrapper = slot();
    if (!wrapper)
        wrapper.reset(new TrayManagerWrapper());
    return *wrapper;
}

void TrayManagerWrapper::resetForTests() {
    if (slot())
        TrayManager::instance().removeListener(slot().get());
    slot().reset(new TrayManagerWrapper());
}

QCoro::Task<bool> TrayManagerWrapper::initialize() {
    if (_initialized)
        co_return true;
    auto &log = AppLogger::getInstance();
    log.info(QStringLiteral("初始化托盘管理器"));
    std::exception_ptr failure;
    try {
        TrayManager &tray = TrayManager::instance();
        // Arguments of awaited calls are named locals: GCC 12 miscompiles temporaries inside
        // co_await expressions.
        QString iconPath = PathManager::getInstance().assetPath(QStringLiteral("assets/icon/logo.png"));
        QString iconPosition = QStringLiteral("left");
        co_await tray.setIcon(std::move(iconPath), false, std::move(iconPosition));
        QString toolTip = QString::fromLatin1(kAppTitle);
        co_await tray.setToolTip(std::move(toolTip));
        std::vector<TrayMenuItem> menu{TrayMenuItem::item(QStringLiteral("show_window"), QStringLiteral("显示窗口")),
                                       TrayMenuItem::separator(),
                                       TrayMenuItem::item(QStringLiteral("exit"), QStringLiteral("退出"))};
        co_await tray.setContextMenu(std::move(menu));
        tray.addListener(this);
        _initialized = true;
        log.info(QStringLiteral("托盘管理器初始化成功"));
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    log.error(QStringLiteral("初始化托盘管理器失败: ") + errorText(failure));
    co_return false;
}

void TrayManagerWrapper::addTrayEventCallback(TrayEventCallback callback) {
    trayEventCallbacks.push_back(std::move(callback));
}

QCoro::Task<void> TrayManagerWrapper::dispose() {
    if (!_initialized)
        co_return;
    AppLogger::getInstance().info(QStringLiteral("释放托盘管理器资源"));
    TrayManager::instance().removeListener(this);
    _initialized = false;
}

void TrayManagerWrapper::onTrayIconMouseDown() {
    AppLogger::getInstance().info(QStringLiteral("托盘图标被点击"));
    startDetached(QStringLiteral("弹出托盘菜单"), [] { return TrayManager::instance().popUpContextMenu(); });
}

void TrayManagerWrapper::onTrayIconRightMouseDown() {
    AppLogger::getInstance().info(QStringLiteral("托盘图标被右键点击"));
    startDetached(QStringLiteral("弹出托盘菜单"), [] { return TrayManager::instance().popUpContextMenu(); });
}

void TrayManagerWrapper::onTrayMenuItemClick(const TrayMenuItem &item) {
    AppLogger::getInstance().info(QStringLiteral("托盘菜单项被点击: ") + item.key);
    if (item.key == QStringLiteral("show_window"))
        showWindow();
    else if (item.key == QStringLiteral("exit"))
        exitApp();
}

void TrayManagerWrapper::showWindow() {
    AppLogger::getInstance().info(QStringLiteral("显示窗口"));
    startDetached(QStringLiteral("显示窗口"), []() -> QCoro::Task<void> {
        WindowManager &window = WindowManager::instance();
        const bool minimized = co_await window.isMinimized();
        if (minimized)
            co_await window.restore();
        co_await window.show();
        co_await window.focus();
    });
}

void TrayManagerWrapper::exitApp() {
    AppLogger::getInstance().info(QStringLiteral("从托盘菜单退出应用"));
    const TrayEvent event{TrayEventType::exit};
    std::exception_ptr failure;
    try {
        // A copy: a callback must not change the list it is called from.
        const std::vector<TrayEventCallback> callbacks = trayEventCallbacks;
        for (const TrayEventCallback &callback : callbacks)
            callback(event);
        return;
    } catch (...) {
        failure = std::current_exception();
    }
    AppLogger::getInstance().error(QStringLiteral("退出应用时出错: ") + errorText(failure));
    // The user asked to quit: the quit must happen, but not with the system proxy still
    // pointing at a core that is about to vanish.
    startDetached(QStringLiteral("托盘退出清理"), [cleanup = _cleanupBeforeExit]() -> QCoro::Task<void> {
        try {
            if (cleanup)
                co_await cleanup();
        } catch (...) {
            AppLogger::getInstance().error(QStringLiteral("退出应用时出错: ") + errorText(std::current_exception()));
        }
        ProcessExit::exit(0);
    });
}

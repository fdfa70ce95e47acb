#include "desktop/AppWindowListener.h"

#include "desktop/TrayManagerWrapper.h"
#include "foundation/AppLogger.h"
#include "foundation/Detached.h"

namespace {

void print(const QString &line) {
    AppLogger::printConsole(line);
}

QCoro::Task<void> minimizeWindow() {
    try {
        co_await WindowManager::instance().minimize();
    } catch (const std::exception &e) {
        print(QStringLiteral("最小化窗口失败: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> hideWindow() {
    if (!TrayManagerWrapper::getInstance().isInitialized()) {
        // A hidden window without a tray icon could never be shown again.
        co_await minimizeWindow();
        co_return;
    }
    bool hidden = false;
    try {
        co_await WindowManager::instance().hide();
        hidden = true;
    } catch (const std::exception &e) {
        print(QStringLiteral("隐藏窗口到托盘失败: ") + QString::fromUtf8(e.what()));
    }
    if (!hidden)
        co_await minimizeWindow();
}

} // namespace

void AppWindowListener::onWindowClose() {
    print(QStringLiteral("窗口关闭，隐藏窗口到托盘..."));
    startDetached(QStringLiteral("隐藏窗口"), [] { return hideWindow(); });
}

void AppWindowListener::onWindowFocus() { print(QStringLiteral("窗口获得焦点")); }
void AppWindowListener::onWindowBlur() { print(QStringLiteral("窗口失去焦点")); }
void AppWindowListener::onWindowMaximize() { print(QStringLiteral("窗口最大化")); }
void AppWindowListener::onWindowMinimize() { print(QStringLiteral("窗口最小化")); }
void AppWindowListener::onWindowRestore() { print(QStringLiteral("窗口恢复")); }
void AppWindowListener::onWindowResized() { print(QStringLiteral("窗口大小改变")); }
void AppWindowListener::onWindowMove() { print(QStringLiteral("窗口移动")); }
void AppWindowListener::onWindowEnterFullScreen() { print(QStringLiteral("窗口进入全屏")); }
void AppWindowListener::onWindowLeaveFullScreen() { print(QStringLiteral("窗口离开全屏")); }

#include "desktop/AppWindowExtManager.h"

#include "foundation/AppLogger.h"

#include <memory>

namespace {
std::unique_ptr<AppWindowExtManager> &slot() {
    static std::unique_ptr<AppWindowExtManager> manager;
    return manager;
}
} // namespace

AppWindowExtManager &AppWindowExtManager::getInstance() {
    auto &manager = slot();
    if (!manager) {
        manager.reset(new AppWindowExtManager());
        windowExtManager().addListener(manager.get());
    }
    return *manager;
}

void AppWindowExtManager::resetForTests() {
    if (slot())
        windowExtManager().removeListener(slot().get());
    slot().reset();
    getInstance();
}

void AppWindowExtManager::dispose() {
    windowExtManager().removeListener(this);
}

void AppWindowExtManager::onShouldTerminate() {
    if (!onShouldTerminateCallback)
        return;
    try {
        onShouldTerminateCallback();
    } catch (const std::exception &e) {
        // Nothing may escape into the channel's dispatch.
        AppLogger::getInstance().error(QStringLiteral("处理退出请求时出错: ") + QString::fromUtf8(e.what()));
    }
}

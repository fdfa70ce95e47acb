#include "engine/manager/CoreState.h"

#include "engine/manager/ClashManagerCommon.h"
#include "engine/service/ClashService.h"

using clash_manager::logger;

QString serviceStatusName(ServiceStatus status) {
    switch (status) {
    case ServiceStatus::stopped:
        return QStringLiteral("ServiceStatus.stopped");
    case ServiceStatus::starting:
        return QStringLiteral("ServiceStatus.starting");
    case ServiceStatus::running:
        return QStringLiteral("ServiceStatus.running");
    case ServiceStatus::error:
        return QStringLiteral("ServiceStatus.error");
    }
    return {};
}

bool CoreState::listenersStarted() const {
    // A core that exited took its listeners with it, whether or not anyone has looked since.
    return _listenersCore != 0 && _listenersCore == ClashService::getInstance().liveCoreGeneration();
}

void CoreState::setListenersStarted(bool started) {
    _listenersCore = started ? ClashService::getInstance().liveCoreGeneration() : 0;
}

void CoreState::markProcessStopped() {
    status = ServiceStatus::stopped;
    isRunning = false;
    setListenersStarted(false);
}

void CoreState::setTunMode(bool enabled) {
    if (isTunMode == enabled)
        return;
    auto word = [](bool on) { return on ? QStringLiteral("启用") : QStringLiteral("禁用"); };
    const bool old = isTunMode;
    isTunMode = enabled;
    logger().info(QStringLiteral("TUN模式状态变更: %1 -> %2").arg(word(old), word(enabled)));
    logger().info(QStringLiteral("TUN模式状态设置成功"));
}

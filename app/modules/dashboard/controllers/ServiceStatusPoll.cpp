#include "modules/dashboard/controllers/ServiceStatusPoll.h"

#include "desktop/proxy/ProxyManager.h"
#include "engine/manager/ClashManager.h"
#include "engine/service/ClashService.h"
#include "foundation/ErrorText.h"
#include "foundation/ShutdownFlag.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/dashboard/controllers/RestartPolicy.h"

#include <QPointer>

#include <optional>

using namespace dashboard;

ServiceStatusPoll::ServiceStatusPoll(DashboardController &dashboard) : _dashboard(dashboard) {}

void ServiceStatusPoll::start() {
    DashboardController &d = _dashboard;
    stop();
    d.addLog(QStringLiteral("启动服务状态监控"));
    d.isServiceHealthy.set(true);
    _probeTimeoutsInARow = 0;
    _timer = d.pollWhileRunning(QStringLiteral("DashboardController::updateServiceStatusInfo"), d._timings.statusPoll,
                                [this] { return update(); }, [this] { stop(); });
}

void ServiceStatusPoll::stop() {
    DashboardController &d = _dashboard;
    if (_timer) {
        d.retireTimer(std::move(_timer));
        d.isServiceHealthy.set(false);
        d.addLog(QStringLiteral("停止服务状态监控"));
    }
    d.serviceStatusText.set({});
    d.serviceStatusColor.set({});
    d.serviceConnectionText.set({});
}

QCoro::Task<void> ServiceStatusPoll::update() {
    QPointer<DashboardController> self(&_dashboard);
    DashboardController &d = _dashboard;
    const quint64 epoch = d._epoch;
    auto stale = [&] { return !self || !d.isCurrent(epoch); };
    try {
        ClashManager &manager = ClashManager::getInstance();
        const Json status = co_await manager.getServiceStatusInfo();
        if (stale())
            co_return;
        const bool expected = d.isProxyRunning();
        bool actual = false;
        bool probeTimedOut = false;
        if (expected)
            actual = co_await checkServiceStatusRealTime(&probeTimedOut);
        else
            actual = co_await manager.isServiceAvailable();
        if (stale())
            co_return;
        bool connected = boolAt(mapAt(status, "connection"), "connected");
        // A process that lives but no longer answers is not a healthy core (the map's own probe
        // is not read, so it says connected); one late answer may be a busy machine, two in a row
        // are not. A rate-limited probe is an answer.
        _probeTimeoutsInARow = expected && probeTimedOut ? _probeTimeoutsInARow + 1 : 0;
        if (_probeTimeoutsInARow >= 2) {
            d.addLog(QStringLiteral("实时检查：内核连续两次未响应，视为不可用"));
            actual = false;
            connected = false;
        }
        if (expected && actual) {
            co_await syncActualProxyStates();
            if (stale())
                co_return;
        }
        d.addLog(QStringLiteral("状态检查 - 期望运行:") + boolText(expected) + QStringLiteral(", 实际可用:") +
                 boolText(actual) + QStringLiteral(", 停止中:") + boolText(d._stopInProgress) +
                 QStringLiteral(", 重启中:") + boolText(d.isAutoRestarting()) + QStringLiteral(", 自动重启启用:") +
                 boolText(d.autoRestartEnabled()));
        if (expected && !actual && !d._stopInProgress && !d.isAutoRestarting() && !d._isTunSwitching) {
            // During a quit the core goes away on purpose.
            if (ShutdownFlag::isSet())
                co_return;
            co_await d._restarts->restart();
            if (stale())
                co_return;
        }
        showStatus(status, connected, actual);
    } catch (...) {
        if (stale())
            co_return;
        d.addLog(QStringLiteral("更新服务状态信息失败: ") + errorText(std::current_exception()));
        d.serviceStatusText.set(QStringLiteral("状态获取失败"));
        d.serviceStatusColor.set(QStringLiteral("#FF4757"));
        d.serviceConnectionText.set({});
        d.isServiceHealthy.set(false);
    }
}

void ServiceStatusPoll::showStatus(const Json &status, bool connected, bool actual) {
    DashboardController &d = _dashboard;
    const auto statusIt = status.find("status");
    const QString state = statusIt != status.end() && statusIt->is_string() ? jsonText(*statusIt)
                                                                            : QStringLiteral("stopped");
    if (d.isAutoRestarting()) {
        d.serviceStatusText.set(QStringLiteral("正在自动重启服务..."));
        d.serviceStatusColor.set(QStringLiteral("#FFD93D"));
    } else if (!boolAt(status, "isInitialized")) {
        d.serviceStatusText.set(QStringLiteral("服务未初始化"));
        d.serviceStatusColor.set(QStringLiteral("#FF6B6B"));
    } else if (connected && actual) {
        d.serviceStatusText.set(QStringLiteral("连接成功 - 服务运行正常"));
        d.serviceStatusColor.set(QStringLiteral("#6BCF7F"));
        d._restarts->resetCount();
    } else if (state == QStringLiteral("starting")) {
        d.serviceStatusText.set(QStringLiteral("服务启动中 - 正在建立Socket连接"));
        d.serviceStatusColor.set(QStringLiteral("#FFD93D"));
    } else {
        d.serviceStatusText.set(QStringLiteral("服务已停止"));
        d.serviceStatusColor.set(QStringLiteral("#FF6B6B"));
    }
    const bool hasPorts = status.contains("ports");
    d.serviceConnectionText.set(hasPorts && (connected || actual) ? QStringLiteral("连接正常") : QString());
    d.isServiceHealthy.set(connected || actual);
}

QCoro::Task<void> ServiceStatusPoll::syncActualProxyStates() {
    QPointer<DashboardController> self(&_dashboard);
    DashboardController &d = _dashboard;
    d.addLog(QStringLiteral("同步代理状态: 跳过TUN状态同步（使用任务驱动模式）"));
    try {
        const Json status = co_await ClashManager::getInstance().getServiceStatusInfo();
        if (!self)
            co_return;
        const Json ports = mapAt(status, "ports");
        const bool portOpen = intAt(ports, "mixed") > 0 || intAt(ports, "http") > 0;
        if (!portOpen || d.systemProxyEnabled() || !d.isProxyRunning())
            co_return;
        try {
            const Json proxy = co_await ProxyManager::getInstance().getSystemProxy();
            if (!self)
                co_return;
            const bool enabled = boolAt(proxy, "enabled");
            if (enabled != d.systemProxyEnabled()) {
                auto word = [](bool on) { return on ? QStringLiteral("已启用") : QStringLiteral("已禁用"); };
                d.addLog(QStringLiteral("同步系统代理状态: UI显示") + word(d.systemProxyEnabled()) +
                         QStringLiteral(", 实际") + word(enabled));
                d.systemProxyEnabled.set(enabled);
            }
        } catch (...) {
            if (self)
                d.addLog(QStringLiteral("检查系统代理实际状态失败: ") + errorText(std::current_exception()));
        }
    } catch (...) {
        if (self)
            d.addLog(QStringLiteral("同步实际代理状态失败: ") + errorText(std::current_exception()));
    }
}

// ---------------------------------------------------------------------------------------------
// Real-time check of the core

QCoro::Task<bool> ServiceStatusPoll::checkServiceStatusRealTime(bool *probeTimedOut) {
    QPointer<DashboardController> self(&_dashboard);
    DashboardController &d = _dashboard;
    d.addLog(QStringLiteral("开始实时服务状态检查（无缓存）..."));
    try {
        ClashService &service = ClashService::getInstance();
        if (!service.isInitialized()) {
            d.addLog(QStringLiteral("实时检查：ClashService未初始化"));
            co_return false;
        }
        const bool running = co_await service.isCoreRunning();
        if (!self)
            co_return false;
        d.addLog(QStringLiteral("实时检查：底层进程运行状态 = ") + boolText(running));
        if (!running)
            co_return false;
        try {
            // The answer is not looked at: a reply, a time-out or a rate-limited answer all mean
            // the channel is there; only a raised error counts as a failure.
            const std::optional<nlohmann::ordered_json> noData;
            const std::optional<qint64> timeout = d._timings.probeTimeout;
            const ActionResult probe = co_await service.invokeAction(ActionMethod::getIsRunning, noData, timeout);
            if (!self)
                co_return false;
            if (probeTimedOut)
                *probeTimedOut = ClashService::isReplyTimeout(probe);
            d.addLog(QStringLiteral("实时检查：Socket连接正常"));
            co_return true;
        } catch (...) {
            if (self)
                d.addLog(QStringLiteral("实时检查：Socket连接失败 - ") + errorText(std::current_exception()));
            co_return false;
        }
    } catch (...) {
        if (self)
            d.addLog(QStringLiteral("实时服务状态检查出错: ") + errorText(std::current_exception()));
        co_return false;
    }
}

#include "modules/dashboard/controllers/ProxyActions.h"

#include "desktop/proxy/ProxyManager.h"
#include "engine/manager/ClashManager.h"
#include "engine/tasks/ProxyModeChangeTask.h"
#include "engine/tasks/ProxyStopTask.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "engine/tasks/SystemProxyToggleTask.h"
#include "engine/tasks/TrafficResetTask.h"
#include "engine/tasks/TunModeToggleTask.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/dashboard/controllers/RestartPolicy.h"
#include "modules/dashboard/controllers/ServiceStatusPoll.h"
#include "modules/dashboard/controllers/TrafficPoll.h"

#include <QPointer>
#include <QStringList>

#include <memory>
#include <optional>

using namespace dashboard;

namespace {
// The switches' names in the log, which are also the words their engine tasks' names carry.
const QString kTunSwitch = QStringLiteral("TUN模式");
const QString kSystemProxySwitch = QStringLiteral("系统代理");
} // namespace

ProxyActions::ProxyActions(DashboardController &dashboard) : _dashboard(dashboard) {}

// ---------------------------------------------------------------------------------------------
// Stop

void ProxyActions::stop() {
    DashboardController &d = _dashboard;
    if (d._stopInProgress)
        return;
    d.addLog(QStringLiteral("停止代理"));
    d._stopInProgress = true;
    d.isStopping.set(true);
    ++d._epoch;
    d._restarts->reset();
    d._trafficPoll->stop();
    d._statusPoll->stop();
    startDetached(QStringLiteral("DashboardController::stopProxy"), [this] { return runStop(); });
}

QCoro::Task<void> ProxyActions::runStop() {
    QPointer<DashboardController> self(&_dashboard);
    DashboardController &d = _dashboard;
    // The stop runs last: a switch or restart still under way would otherwise act on a core
    // that is being stopped, or point the system proxy at it afterwards.
    while (d._ownTasksInFlight > 0) {
        Completer<void> idle = d._ownTasksIdle;
        co_await idle;
        if (!self)
            co_return;
    }
    if (d.proxyMode() != QStringLiteral("Rule")) {
        co_await runModeChange(QStringLiteral("Rule"));
        if (!self)
            co_return;
    }
    std::optional<QString> failure;
    try {
        // The body answers here once it has really ended, also after a time-out has answered the
        // queue: a stop still under way may yet reach the core.
        Completer<bool> bodyEnded;
        std::shared_ptr<ServiceTask> stop = std::make_shared<ProxyStopTask>(
            ServiceTask::newId(QString::fromUtf8(ProxyStopTask::kIdPrefix)), d.systemProxyEnabled(),
            [bodyEnded](bool stopped, const QString &) mutable { bodyEnded.complete(stopped); });
        d.addLog(QStringLiteral("开始执行代理停止任务..."));
        const TaskResult result = co_await ServiceTaskManager::getInstance().addTask(stop);
        if (!self)
            co_return;
        const QString message = result.message().value_or(QString());
        if (result.succeeded()) {
            onStopped(dataMap(result), message);
            co_return;
        }
        d.addLog(QStringLiteral("停止代理服务失败: ") + message);
        if (message == QString::fromUtf8(ServiceTask::kTimeoutMessage)) {
            d.addLog(QStringLiteral("等待停止任务结束..."));
            co_await bodyEnded;
            if (!self)
                co_return;
        }
        failure = message;
    } catch (...) {
        if (!self)
            co_return;
        const QString error = errorText(std::current_exception());
        d.addLog(QStringLiteral("提交代理停止任务失败: ") + error);
        failure = QStringLiteral("任务提交失败: ") + error;
    }
    co_await onStopFailed(*failure);
}

void ProxyActions::onStopped(const Json &data, const QString &message) {
    DashboardController &d = _dashboard;
    d.addLog(QStringLiteral("代理服务停止成功"));
    d.showStopped(QStringLiteral("已停止"));
    const auto uncleared = data.find("systemProxyUncleared");
    const bool clearFailed = uncleared != data.end() && uncleared->is_array();
    QStringList services;
    if (clearFailed) {
        for (const Json &service : *uncleared)
            if (service.is_string())
                services << jsonText(service);
    }
    settleStop();
    if (!d.showClearOutcome(!clearFailed, services))
        d.showSnackbar(QStringLiteral("成功"), message);
}

QCoro::Task<void> ProxyActions::onStopFailed(QString message) {
    QPointer<DashboardController> self(&_dashboard);
    DashboardController &d = _dashboard;
    // The stop may have failed half-way, or the core may have gone with it: what the engine finds
    // now decides what the dashboard shows, never the state before the stop.
    bool serving = true;
    try {
        serving = co_await ClashManager::getInstance().recheckListeners();
    } catch (...) {
        if (self)
            d.addLog(QStringLiteral("检查监听器状态失败: ") + errorText(std::current_exception()));
    }
    if (!self)
        co_return;
    if (!serving) {
        // Nothing serves any more: the proxy has stopped, whatever the stop answered.
        d.addLog(QStringLiteral("代理监听器已不在运行，代理服务已停止"));
        d.showStopped(QStringLiteral("已停止"));
        const bool cleared = co_await d.clearSystemProxyIfSet();
        if (!self)
            co_return;
        settleStop();
        if (!d.showClearOutcome(cleared))
            d.showSnackbar(QStringLiteral("成功"), QStringLiteral("代理服务已停止"));
        co_return;
    }
    // Still serving: the proxy runs on, and the polls and the restart policy the stop had paused
    // follow it again.
    d.addLog(QStringLiteral("代理监听器仍在运行，恢复流量和服务状态监控"));
    d._stopInProgress = false;
    d.isStopping.set(false);
    if (!d.isProxyRunning()) {
        d.isProxyRunning.set(true);
        d.proxyStatusText.set(QStringLiteral("运行中"));
    }
    // The stop may have cleared the system proxy before it failed.
    d.systemProxyEnabled.set(ProxyManager::getInstance().clearOwed());
    d.showSnackbar(QStringLiteral("停止失败"), message, DashboardController::SnackLook::failure);
    d._trafficPoll->start();
    d._statusPoll->start();
}

void ProxyActions::settleStop() {
    _dashboard.later(_dashboard._timings.stopSettle, [controller = &_dashboard] {
        controller->_stopInProgress = false;
        controller->isStopping.set(false);
        controller->addLog(QStringLiteral("代理服务已完全停止，可以重新启动"));
    });
}

// ---------------------------------------------------------------------------------------------
// Mode

bool ProxyActions::switchesBlocked() const {
    return _dashboard._stopInProgress || _dashboard.isStarting() || _dashboard.isAutoRestarting();
}

void ProxyActions::setMode(const QString &mode) {
    if (_dashboard.proxyMode() == mode || switchesBlocked() || _modeTaskInFlight)
        return;
    startDetached(QStringLiteral("DashboardController::setProxyMode"), [this, mode] { return runModeChange(mode); });
}

QCoro::Task<bool> ProxyActions::runModeChange(QString mode) {
    QPointer<DashboardController> self(&_dashboard);
    DashboardController &d = _dashboard;
    const QString oldMode = d.proxyMode();
    if (oldMode == mode)
        co_return true;
    _modeTaskInFlight = true;
    d.addLog(QStringLiteral("开始切换代理模式: ") + oldMode + QStringLiteral(" -> ") + mode);
    bool succeeded = false;
    try {
        std::shared_ptr<ServiceTask> task = std::make_shared<ProxyModeChangeTask>(
            ServiceTask::newId(QString::fromUtf8(ProxyModeChangeTask::kIdPrefix)), oldMode, mode, d.tunModeEnabled(),
            [](bool, const QString &, const QString &) {});
        const TaskResult result = co_await d.addOwnTask(task);
        if (!self)
            co_return false;
        const QString message = result.message().value_or(QString());
        if (result.succeeded()) {
            d.proxyMode.set(mode);
            d.addLog(QStringLiteral("成功切换到模式: ") + mode);
            d.showSnackbar(QStringLiteral("模式切换"), message);
            succeeded = true;
        } else {
            d.addLog(QStringLiteral("切换模式失败: ") + message);
            d.showSnackbar(QStringLiteral("模式切换失败"), message, DashboardController::SnackLook::failure);
        }
    } catch (...) {
        if (!self)
            co_return false;
        const QString error = errorText(std::current_exception());
        d.addLog(QStringLiteral("代理模式切换异常: ") + error);
        d.showSnackbar(QStringLiteral("模式切换失败"), QStringLiteral("切换异常: ") + error, DashboardController::SnackLook::failure);
    }
    _modeTaskInFlight = false;
    co_return succeeded;
}

// ---------------------------------------------------------------------------------------------
// TUN and system-proxy switches

bool ProxyActions::anyRunningTask(const QString &nameFragment, const QString &idFragment) {
    try {
        for (const auto &task : ServiceTaskManager::getInstance().getRunningTasks()) {
            if (task->name().contains(nameFragment) || task->id().contains(idFragment))
                return true;
        }
    } catch (...) {
        _dashboard.addLog(QStringLiteral("检查任务状态失败，继续执行: ") + errorText(std::current_exception()));
    }
    return false;
}

bool ProxyActions::claimSwitch(bool &lock, const QString &what, const QString &taskIdFragment) {
    if (switchesBlocked())
        return false;
    if (lock) {
        _dashboard.addLog(what + QStringLiteral("切换正在进行中，忽略重复点击"));
        return false;
    }
    if (anyRunningTask(what, taskIdFragment)) {
        _dashboard.addLog(QStringLiteral("检测到") + what + QStringLiteral("任务正在执行中，忽略重复点击"));
        return false;
    }
    lock = true;
    return true;
}

void ProxyActions::releaseSwitchLater(bool &lock, const QString &what) {
    _dashboard.later(_dashboard._timings.switchLockRelease, [this, held = &lock, what] {
        *held = false;
        _dashboard.addLog(what + QStringLiteral("防抖标志已重置，允许下次点击"));
    });
}

void ProxyActions::showSwitchResult(const QString &what, Observable<bool> &shown, bool enable,
                                    const TaskResult &result) {
    DashboardController &d = _dashboard;
    const QString message = result.message().value_or(QString());
    if (result.succeeded()) {
        d.addLog(what + QStringLiteral("切换成功，更新UI状态为: ") + onOff(enable));
        shown.set(enable);
        d.showSnackbar(what, message);
    } else {
        d.addLog(what + QStringLiteral("切换失败，保持原有UI状态"));
        d.showSnackbar(what, message, DashboardController::SnackLook::failure);
    }
}

void ProxyActions::showSwitchError(const QString &what, std::exception_ptr failure) {
    const QString error = errorText(failure);
    _dashboard.addLog(what + QStringLiteral("切换异常: ") + error);
    _dashboard.showSnackbar(what, QStringLiteral("切换失败: ") + error, DashboardController::SnackLook::failure);
}

void ProxyActions::toggleTun(bool enable) {
    DashboardController &d = _dashboard;
    if (!claimSwitch(_tunToggleLock, kTunSwitch, QStringLiteral("tun_mode")))
        return;
    d.addLog(QStringLiteral("开始切换TUN模式: ") + onOff(enable));
    d._isTunSwitching = true;
    startDetached(QStringLiteral("DashboardController::toggleTunMode"), [this, enable] { return runTunToggle(enable); });
}

QCoro::Task<void> ProxyActions::runTunToggle(bool enable) {
    QPointer<DashboardController> self(&_dashboard);
    DashboardController &d = _dashboard;
    try {
        std::shared_ptr<ServiceTask> task = std::make_shared<TunModeToggleTask>(ServiceTask::newId(QString::fromUtf8(TunModeToggleTask::kIdPrefix)),
                                                        enable, d.isProxyRunning(),
                                                        [](bool, const QString &, bool) {});
        d.addLog(QStringLiteral("开始执行TUN模式切换任务..."));
        const TaskResult result = co_await d.addOwnTask(task);
        if (!self)
            co_return;
        showSwitchResult(kTunSwitch, d.tunModeEnabled, enable, result);
        d.addLog(QStringLiteral("TUN切换完成"));
    } catch (...) {
        if (!self)
            co_return;
        showSwitchError(kTunSwitch, std::current_exception());
    }
    d._isTunSwitching = false;
    releaseSwitchLater(_tunToggleLock, kTunSwitch);
}

void ProxyActions::toggleSystemProxy(bool enable) {
    DashboardController &d = _dashboard;
    if (!claimSwitch(_sysProxyToggleLock, kSystemProxySwitch, QStringLiteral("sys_proxy")))
        return;
    d.addLog(QStringLiteral("开始切换系统代理: ") + onOff(enable));
    startDetached(QStringLiteral("DashboardController::toggleSystemProxy"),
                  [this, enable] { return runSystemProxyToggle(enable); });
}

QCoro::Task<void> ProxyActions::runSystemProxyToggle(bool enable) {
    QPointer<DashboardController> self(&_dashboard);
    DashboardController &d = _dashboard;
    try {
        // Switched off after a clear that could not finish (a stop's, or the start-up's restore of
        // a killed run): services still point at a port nobody serves, so the switch-off is real
        // work even though the proxy does not run.
        const bool clearPending = !enable && !d.isProxyRunning() && ProxyManager::getInstance().clearOwed();
        if (d.isProxyRunning() || clearPending) {
            d.addLog(clearPending ? QStringLiteral("系统代理仍指向已停止的代理，执行系统代理关闭任务")
                                  : QStringLiteral("代理服务正在运行，执行系统代理切换任务"));
            const DashboardController::ProxyPorts ports = d.currentPorts();
            std::shared_ptr<ServiceTask> task = std::make_shared<SystemProxyToggleTask>(
                ServiceTask::newId(QString::fromUtf8(SystemProxyToggleTask::kIdPrefix)), enable, ports.http, ports.socks,
                [](bool, const QString &, bool) {});
            const TaskResult result = co_await d.addOwnTask(task);
            if (!self)
                co_return;
            showSwitchResult(kSystemProxySwitch, d.systemProxyEnabled, enable, result);
        } else {
            d.addLog(QStringLiteral("代理服务未运行，更新UI状态为: ") + onOff(enable));
            d.systemProxyEnabled.set(enable);
            d.showSnackbar(QStringLiteral("系统代理"), QStringLiteral("系统代理") +
                                                          (enable ? QStringLiteral("已启用") : QStringLiteral("已禁用")) +
                                                          QStringLiteral(" (将在代理启动后生效)"));
        }
    } catch (...) {
        if (!self)
            co_return;
        showSwitchError(kSystemProxySwitch, std::current_exception());
    }
    releaseSwitchLater(_sysProxyToggleLock, kSystemProxySwitch);
}

// ---------------------------------------------------------------------------------------------
// Traffic reset

void ProxyActions::resetTraffic() {
    startDetached(QStringLiteral("DashboardController::resetTrafficStats"), [this] { return runTrafficReset(); });
}

QCoro::Task<void> ProxyActions::runTrafficReset() {
    QPointer<DashboardController> self(&_dashboard);
    DashboardController &d = _dashboard;
    d.addLog(QStringLiteral("开始重置流量统计..."));
    try {
        std::shared_ptr<ServiceTask> task = std::make_shared<TrafficResetTask>(ServiceTask::newId(QString::fromUtf8(TrafficResetTask::kIdPrefix)),
                                                       [](bool, const QString &) {});
        const TaskResult result = co_await ServiceTaskManager::getInstance().addTask(task);
        if (!self)
            co_return;
        const QString message = result.message().value_or(QString());
        if (result.succeeded()) {
            d.addLog(QStringLiteral("流量统计已重置"));
            d.showSnackbar(QStringLiteral("成功"), message);
            startDetached(QStringLiteral("DashboardController::updateTrafficInfo"),
                          [controller = &d] { return controller->_trafficPoll->update(); });
        } else {
            d.addLog(QStringLiteral("重置流量统计失败: ") + message);
            d.showSnackbar(QStringLiteral("错误"), message, DashboardController::SnackLook::failure);
        }
    } catch (...) {
        if (!self)
            co_return;
        const QString error = errorText(std::current_exception());
        d.addLog(QStringLiteral("流量重置异常: ") + error);
        d.showSnackbar(QStringLiteral("错误"), QStringLiteral("重置失败: ") + error, DashboardController::SnackLook::failure);
    }
}

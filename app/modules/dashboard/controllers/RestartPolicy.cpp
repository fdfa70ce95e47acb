#include "modules/dashboard/controllers/RestartPolicy.h"

#include "engine/manager/ClashManager.h"
#include "engine/tasks/AutoRestartTask.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "foundation/Clock.h"
#include "foundation/Detached.h"
#include "foundation/ShutdownFlag.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/dashboard/controllers/ServiceStatusPoll.h"
#include "modules/dashboard/controllers/TrafficPoll.h"
#include "settings/AppConfigManager.h"

#include <QPointer>

#include <memory>

RestartPolicy::RestartPolicy(DashboardController &dashboard) : _dashboard(dashboard) {}

void RestartPolicy::onStartFailed(const QString &message, const QString &dialogMessage) {
    DashboardController &d = _dashboard;
    // A quit under way: the core's failure is the quit's doing.
    if (ShutdownFlag::isSet())
        return;
    // Without nodes a restart cannot help; say what is missing.
    if (AppConfigManager::getInstance().nodeList().isEmpty()) {
        d.showErrorDialog(message, QStringLiteral("启动失败"));
        return;
    }
    if (d.autoRestartEnabled() && !_isRestarting && !d._isTunSwitching) {
        d.addLog(QStringLiteral("启动失败，检查是否可以自动重启..."));
        d.microtask([this, dialogMessage] {
            startDetached(QStringLiteral("DashboardController::autoRestart"),
                          [this, dialogMessage] { return restart(dialogMessage); });
        });
        return;
    }
    d.showErrorDialog(dialogMessage, QStringLiteral("启动失败"));
}

void RestartPolicy::onCoreProcessExit() {
    DashboardController &d = _dashboard;
    if (ShutdownFlag::isSet())
        return;
    if (!d.isProxyRunning() || !d.autoRestartEnabled() || d._stopInProgress || _isRestarting || d._isTunSwitching)
        return;
    d.addLog(QStringLiteral("检测到libclash-helper进程意外退出，立即触发自动重启检查"));
    d.microtask([this] {
        startDetached(QStringLiteral("DashboardController::autoRestart"), [this] { return restart(); });
    });
}

QCoro::Task<void> RestartPolicy::restart(std::optional<QString> startFailure) {
    QPointer<DashboardController> self(&_dashboard);
    DashboardController &d = _dashboard;
    if (ShutdownFlag::isSet())
        co_return;
    if (!d.autoRestartEnabled()) {
        d.addLog(QStringLiteral("检测到服务异常，但自动重启功能已禁用"));
        co_return;
    }
    if (_count >= DashboardController::kMaxAutoRestarts) {
        d.addLog(QStringLiteral("已达到最大自动重启次数(3)，停止自动重启"));
        const QString exhausted = QStringLiteral("服务多次异常退出，已停止自动重启。请手动重新启动或检查系统状态。");
        // Orange when it ends a running proxy: the warning of a proxy that had to be switched off.
        d.showSnackbar(QStringLiteral("服务异常"), exhausted, d.isProxyRunning() ? DashboardController::SnackLook::warning : DashboardController::SnackLook::plain,
                       d._timings.restartsExhaustedSnackbar);
        if (d.isProxyRunning())
            endStopped();
        co_return;
    }
    const qint64 now = Clock::instance().monotonicMs();
    const qint64 cooldown = d._timings.restartCooldown;
    if (_lastRestartTime && now - *_lastRestartTime < cooldown) {
        const qint64 remaining = (cooldown - (now - *_lastRestartTime)) / 1000;
        const QString cooling = QStringLiteral("自动重启冷却中，剩余时间: ") + QString::number(remaining) + QStringLiteral("秒");
        d.addLog(cooling);
        refuse(cooling, startFailure);
        co_return;
    }
    _isRestarting = true;
    ++_count;
    _lastRestartTime = now;
    const QString attempt =
        QString::number(_count) + QLatin1Char('/') + QString::number(DashboardController::kMaxAutoRestarts);
    d.addLog(QStringLiteral("检测到服务异常退出，开始自动重启 (尝试 ") + attempt + QLatin1Char(')'));
    d.addLog(QStringLiteral("暂停流量和服务状态监控，等待重启完成"));
    d._trafficPoll->stop();
    d._statusPoll->stop();
    d.showSnackbar(QStringLiteral("自动重启"), QStringLiteral("检测到服务异常，正在自动重启... (尝试 ") + attempt + QLatin1Char(')'),
                   DashboardController::SnackLook::plain, d._timings.restartingSnackbar);

    const quint64 epoch = d._epoch;
    const bool wasRunning = d.isProxyRunning();
    const bool rescuesStart = startFailure.has_value();
    const bool tunMode = d.tunModeEnabled();
    d.beginOwnTask();
    std::shared_ptr<ServiceTask> task = std::make_shared<AutoRestartTask>(
        ServiceTask::newId(QString::fromUtf8(AutoRestartTask::kIdPrefix)), tunMode, d.proxyMode(),
        [self, this, epoch, wasRunning, rescuesStart, tunMode](bool success, const QString &message) {
            if (!self)
                return;
            // Called once, from the body, when the restart has really ended: only now may a
            // waiting stop go on.
            onRestartComplete(epoch, wasRunning, rescuesStart, tunMode, success, message);
            self->endOwnTask();
        });
    const TaskResult result = co_await ServiceTaskManager::getInstance().addTask(task);
    Q_UNUSED(result);
}

void RestartPolicy::refuse(const QString &reason, const std::optional<QString> &startFailure) {
    DashboardController &d = _dashboard;
    if (d.isProxyRunning()) {
        endStopped();
        d.showSnackbar(QStringLiteral("自动重启失败"), reason, DashboardController::SnackLook::warning);
        return;
    }
    // A start that failed and may not be rescued now says so, instead of only logging it.
    if (startFailure)
        d.showErrorDialog(*startFailure + QStringLiteral("\n\n") + reason, QStringLiteral("启动失败"));
}

void RestartPolicy::endStopped() {
    DashboardController &d = _dashboard;
    // The system proxy would otherwise point at a core that is gone: clear it and end stopped.
    // The epoch moves as at a stop, so work begun for the running proxy shows nothing more.
    const quint64 epoch = ++d._epoch;
    d.showStopped(QStringLiteral("启动失败"));
    // Nothing holds the ports any more: a save says it takes effect now, and the settings' check
    // probes every port again.
    ClashManager::getInstance().releaseListenerPorts();
    QPointer<DashboardController> self(&d);
    startDetached(QStringLiteral("DashboardController::clearSystemProxy"), [self, epoch]() -> QCoro::Task<void> {
        if (!self)
            co_return;
        const bool cleared = co_await self->clearSystemProxyIfSet();
        // A start since has the switch again.
        if (self && self->isCurrent(epoch))
            self->showClearOutcome(cleared);
    });
}

void RestartPolicy::onRestartComplete(quint64 epoch, bool wasRunning, bool rescuesStart, bool tunMode, bool success,
                                      const QString &message) {
    DashboardController &d = _dashboard;
    _isRestarting = false;
    // A stop or start since, or a quit: this restart's outcome is no longer the user's state.
    if (!d.isCurrent(epoch) || ShutdownFlag::isSet())
        return;
    if (!success) {
        d.addLog(QStringLiteral("自动重启失败: ") + message);
        if (wasRunning)
            endStopped();
        d.showSnackbar(QStringLiteral("自动重启失败"),
                       message.isEmpty() ? QStringLiteral("服务自动重启失败，请手动重新启动") : message,
                       DashboardController::SnackLook::warning);
        return;
    }
    // A core that came back without its mixed port serving is not shown as a plain success: the
    // look of a start in the same case, and the status poll goes on deciding.
    const bool portsVerified = message != QString::fromUtf8(AutoRestartTask::kPortsUnverifiedMessage);
    d.addLog(portsVerified ? QStringLiteral("自动重启完成，所有配置已恢复") : QStringLiteral("自动重启完成，但端口验证失败"));
    d.isProxyRunning.set(true);
    d.isStarting.set(false);
    d.proxyStatusText.set(portsVerified ? QStringLiteral("运行中") : QStringLiteral("代理服务已启动"));
    if (!d.isCurrent(epoch))
        return;
    if (rescuesStart) {
        // The restart finished the start that failed: it ends as every successful start does.
        d.proxyStatusText.set(QStringLiteral("代理服务已启动"));
        d.addLog(QStringLiteral("启动由自动重启完成，启用系统代理"));
        d.toggleSystemProxy(true);
        if (tunMode) {
            d.tunModeEnabled.set(true);
            d.addLog(QStringLiteral("已同步TUN模式UI状态为启用"));
        }
        if (!d.isCurrent(epoch))
            return;
    }
    d.addLog(QStringLiteral("恢复流量和服务状态监控"));
    d._trafficPoll->start();
    d._statusPoll->start();
    if (!portsVerified) {
        d.showSnackbar(QStringLiteral("自动重启成功"), message, DashboardController::SnackLook::warning,
                       d._timings.restartSucceededSnackbar);
        return;
    }
    _count = 0;
    d.showSnackbar(QStringLiteral("自动重启成功"),
                   message.isEmpty() ? QStringLiteral("服务已自动重启并恢复配置") : message, DashboardController::SnackLook::success,
                   d._timings.restartSucceededSnackbar);
}

void RestartPolicy::reset() {
    _count = 0;
    _lastRestartTime.reset();
    _isRestarting = false;
    _dashboard._isTunSwitching = false;
    _dashboard.addLog(QStringLiteral("自动重启状态已重置"));
}

#include "modules/dashboard/controllers/ProxyStart.h"

#include "engine/service/ClashService.h"
#include "engine/tasks/AuthenticateTask.h"
#include "engine/tasks/AutoRestartTask.h"
#include "engine/tasks/ProxyStartTask.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"
#include "foundation/ShutdownFlag.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/dashboard/controllers/RestartPolicy.h"
#include "modules/dashboard/controllers/ServiceStatusPoll.h"
#include "modules/dashboard/controllers/TrafficPoll.h"
#include "widgets/AppDialogs.h"

#include <QPointer>

#include <memory>
#include <optional>

using namespace dashboard;

ProxyStart::ProxyStart(DashboardController &dashboard) : _dashboard(dashboard) {}

void ProxyStart::start() {
    DashboardController &d = _dashboard;
    // A start of our own, a running proxy or a restart under way: the click has nothing to do.
    if (_startInFlight || d.isStarting() || d.isProxyRunning() || d.isAutoRestarting() || _isManualRestarting)
        return;
    if (d._stopInProgress) {
        const QString message = QStringLiteral("代理服务正在停止中，请等待几秒后再尝试启动");
        d.addLog(message);
        d.showErrorDialog(message, QStringLiteral("无法启动"));
        return;
    }
    _startInFlight = true;
    // A stop waits for the start as for the controller's own tasks: it runs last.
    d.beginOwnTask();
    const quint64 epoch = ++d._epoch;
    startDetached(QStringLiteral("DashboardController::startProxy"), [this, epoch] { return run(epoch); });
}

QCoro::Task<void> ProxyStart::run(quint64 epoch) {
    QPointer<DashboardController> self(&_dashboard);
    try {
        co_await runSteps(epoch);
    } catch (...) {
        if (self)
            self->addLog(QStringLiteral("启动代理失败: ") + errorText(std::current_exception()));
    }
    if (!self)
        co_return;
    // However the start ended: a stop that came meanwhile leaves nothing that shows a start, and
    // the power button works again.
    _startInFlight = false;
    if (!self->isCurrent(epoch))
        self->isStarting.set(false);
    self->endOwnTask();
}

QCoro::Task<void> ProxyStart::runSteps(quint64 epoch) {
    QPointer<DashboardController> self(&_dashboard);
    const bool available = co_await preCheck(epoch);
    if (!self || !available)
        co_return;

    DashboardController &d = _dashboard;
    try {
        d.addLog(QStringLiteral("实时服务状态检查通过，继续启动流程..."));
        d.isStarting.set(true);
        d.proxyStatusText.set(QStringLiteral("正在启动代理..."));
        d.addLog(QStringLiteral("启动代理: "));
        d.updateProxyAddresses();
        const bool authenticated = co_await authenticate(epoch);
        if (!self || !authenticated)
            co_return;
        co_await executeProxyStartTask(epoch);
    } catch (...) {
        if (!self)
            co_return;
        const QString error = errorText(std::current_exception());
        if (!d.isCurrent(epoch))
            co_return;
        d.isProxyRunning.set(false);
        d.isStarting.set(false);
        d.proxyStatusText.set(QStringLiteral("启动失败"));
        d.addLog(QStringLiteral("启动代理失败: ") + error);
        d._restarts->onStartFailed(error, QStringLiteral("代理服务启动失败: ") + error);
    }
}

QCoro::Task<bool> ProxyStart::preCheck(quint64 epoch) {
    QPointer<DashboardController> self(&_dashboard);
    DashboardController &d = _dashboard;
    d.addLog(QStringLiteral("执行启动前的进程状态预检查..."));
    const bool available = co_await d._statusPoll->checkServiceStatusRealTime();
    if (!self || !d.isCurrent(epoch))
        co_return false;
    if (available)
        co_return true;
    d.addLog(QStringLiteral("实时检查显示服务不可用，需要手动处理"));
    ClashService &service = ClashService::getInstance();
    if (!service.isInitialized()) {
        d.addLog(QStringLiteral("检测到内核服务未初始化"));
        showKernelDialog(KernelDialog::notStarted);
        co_return false;
    }
    const bool running = co_await service.isCoreRunning();
    if (!self || !d.isCurrent(epoch))
        co_return false;
    if (!running) {
        d.addLog(QStringLiteral("检测到内核进程未启动"));
        showKernelDialog(KernelDialog::notStarted);
    } else {
        d.addLog(QStringLiteral("检测到内核连接异常（进程运行但连接失败）"));
        showKernelDialog(KernelDialog::connectionFailed);
    }
    co_return false;
}

QCoro::Task<bool> ProxyStart::authenticate(quint64 epoch) {
    QPointer<DashboardController> self(&_dashboard);
    DashboardController &d = _dashboard;
    std::shared_ptr<ServiceTask> auth = std::make_shared<AuthenticateTask>(ServiceTask::newId(QString::fromUtf8(AuthenticateTask::kIdPrefix)),
                                                   [](const NodeModel &) {},
                                                   [](const QString &, std::optional<int>) {});
    d.addLog(QStringLiteral("开始执行用户认证任务..."));
    const TaskResult result = co_await ServiceTaskManager::getInstance().addTask(auth);
    if (!self || !d.isCurrent(epoch))
        co_return false;
    if (!result.succeeded()) {
        const QString message = result.message().value_or(QString());
        d.addLog(QStringLiteral("用户认证失败: ") + message);
        d.isStarting.set(false);
        d.proxyStatusText.set(QStringLiteral("验证失败"));
        d.showErrorDialog(message, QStringLiteral("认证失败"));
        co_return false;
    }
    d.addLog(QStringLiteral("用户认证成功"));
    d.proxyStatusText.set(QStringLiteral("认证成功，正在启动代理核心..."));
    co_return true;
}

QCoro::Task<void> ProxyStart::executeProxyStartTask(quint64 epoch) {
    QPointer<DashboardController> self(&_dashboard);
    DashboardController &d = _dashboard;
    std::optional<TaskResult> outcome;
    try {
        std::shared_ptr<ServiceTask> start = std::make_shared<ProxyStartTask>(
            ServiceTask::newId(QString::fromUtf8(ProxyStartTask::kIdPrefix)), d.tunModeEnabled(), [](const Json &) {},
            [](const QString &) {});
        d.addLog(QStringLiteral("开始执行代理启动任务..."));
        outcome = co_await ServiceTaskManager::getInstance().addTask(start);
    } catch (...) {
        // The task never ran: a restart cannot stand in for it; say why the start did not happen.
        if (!self || !d.isCurrent(epoch))
            co_return;
        const QString error = errorText(std::current_exception());
        d.isProxyRunning.set(false);
        d.isStarting.set(false);
        d.proxyStatusText.set(QStringLiteral("启动失败"));
        d.addLog(QStringLiteral("提交代理启动任务失败: ") + error);
        d.showErrorDialog(QStringLiteral("任务提交失败: ") + error, QStringLiteral("启动失败"));
        co_return;
    }
    if (!self || !d.isCurrent(epoch))
        co_return;
    const TaskResult &result = *outcome;

    if (!result.succeeded()) {
        const QString message = result.message().value_or(QString());
        d.isProxyRunning.set(false);
        d.isStarting.set(false);
        d.proxyStatusText.set(QStringLiteral("启动失败"));
        d.addLog(QStringLiteral("代理启动任务失败: ") + message);
        d._restarts->onStartFailed(message, message);
        co_return;
    }
    onStarted(epoch, dataMap(result));
}

void ProxyStart::onStarted(quint64 epoch, const Json &data) {
    DashboardController &d = _dashboard;
    const bool networkReady = boolAt(data, "networkReady");
    const bool tunMode = boolAt(data, "tunMode");
    d.isStarting.set(false);
    d.proxyMode.set(QStringLiteral("Rule"));
    d.proxyStatusText.set(QStringLiteral("代理服务已启动"));
    d.isProxyRunning.set(true);
    // A view may stop the proxy the moment it shows as running; then this start is over.
    if (!d.isCurrent(epoch))
        return;
    d.addLog(QStringLiteral("代理启动任务成功 - 网络就绪: ") + boolText(networkReady) + QStringLiteral(", TUN: ") +
             boolText(tunMode));
    // The system proxy is switched on after every successful start, whatever the switch showed.
    if (networkReady) {
        d.addLog(QStringLiteral("网络就绪，启用系统代理"));
        d.toggleSystemProxy(true);
    } else {
        d.addLog(QStringLiteral("代理端口未就绪，延迟3秒后启用系统代理"));
        d.later(d._timings.delayedSystemProxy, [controller = &d, epoch] {
            if (!controller->isCurrent(epoch) || !controller->isProxyRunning())
                return;
            controller->addLog(QStringLiteral("延迟启用系统代理"));
            controller->toggleSystemProxy(true);
        });
    }
    if (!d.isCurrent(epoch))
        return;
    if (tunMode) {
        d.tunModeEnabled.set(true);
        d.addLog(QStringLiteral("已同步TUN模式UI状态为启用"));
    }
    startDetached(QStringLiteral("DashboardController::loadSelectedNode"),
                  [controller = &d] { return controller->loadSelectedNode(); });
    if (!d.isCurrent(epoch))
        return;
    d._trafficPoll->start();
    d._statusPoll->start();
    d._restarts->reset();
    if (networkReady)
        d.showSnackbar(QStringLiteral("成功"), QStringLiteral("代理服务已启动"));
    else
        d.showSnackbar(QStringLiteral("成功"), QStringLiteral("代理服务已启动，但网络可能需要几秒时间才能生效"),
                       DashboardController::SnackLook::warning);
}

// ---------------------------------------------------------------------------------------------
// A core that is not there: the dialog and the manual restart it offers

void ProxyStart::showKernelDialog(KernelDialog kind) {
    QPointer<DashboardController> self(&_dashboard);
    auto manualRestart = [self, this](const QString &line) {
        return [self, this, line] {
            if (!self)
                return;
            self->addLog(line);
            performManualRestart();
        };
    };
    if (kind == KernelDialog::notStarted) {
        AppDialogs::showConfirmDialog(
            QStringLiteral("取消"),
            QStringLiteral("检测到代理内核未启动或进程意外退出。\n\n可能原因：\n• 进程被手动结束\n• 系统资源不足\n• 防火墙阻止运行\n"
                           "• 应用权限不足\n\n请选择手动重启内核以恢复服务。"),
            [self] {
                if (self)
                    self->addLog(QStringLiteral("用户取消手动重启"));
            },
            manualRestart(QStringLiteral("用户选择手动重启内核")), QStringLiteral("内核未启动"));
        return;
    }
    AppDialogs::showConfirmDialog(
        QStringLiteral("重试连接"),
        QStringLiteral("内核进程运行中，但连接检测失败。\n\n可能原因：\n• 内核正在启动中\n• Socket连接超时\n• 内核响应异常\n• 端口被占用\n\n"
                       "建议手动重启内核以恢复正常连接。"),
        [self] {
            if (!self)
                return;
            self->addLog(QStringLiteral("用户选择重试连接"));
            const quint64 epoch = self->_epoch;
            self->later(self->_timings.retryConnection, [controller = self.data(), epoch] {
                if (controller->isCurrent(epoch))
                    controller->startProxy();
            });
        },
        manualRestart(QStringLiteral("用户选择手动重启内核（连接异常）")), QStringLiteral("内核连接异常"));
}

void ProxyStart::performManualRestart() {
    DashboardController &d = _dashboard;
    _isManualRestarting = true;
    d.addLog(QStringLiteral("开始执行手动重启内核..."));
    d.showSnackbar(QStringLiteral("正在重启"), QStringLiteral("正在手动重启代理内核，请稍候..."),
                   DashboardController::SnackLook::plain, d._timings.manualRestartSnackbar);
    const quint64 epoch = d._epoch;
    QPointer<DashboardController> self(&d);
    d.beginOwnTask();
    std::shared_ptr<ServiceTask> task = std::make_shared<AutoRestartTask>(ServiceTask::newId(QString::fromUtf8(AutoRestartTask::kManualIdPrefix)),
                                                  d.tunModeEnabled(), d.proxyMode(),
                                                  [self, this, epoch](bool success, const QString &message) {
                                                      if (!self)
                                                          return;
                                                      onManualRestartComplete(epoch, success, message);
                                                      self->endOwnTask();
                                                  });
    startDetached(QStringLiteral("DashboardController::manualRestart"), [task] {
        return [](std::shared_ptr<ServiceTask> t) -> QCoro::Task<void> {
            const TaskResult result = co_await ServiceTaskManager::getInstance().addTask(t);
            Q_UNUSED(result);
        }(task);
    });
}

void ProxyStart::onManualRestartComplete(quint64 epoch, bool success, const QString &message) {
    DashboardController &d = _dashboard;
    _isManualRestarting = false;
    if (!d.isCurrent(epoch) || ShutdownFlag::isSet())
        return;
    if (success) {
        d.addLog(QStringLiteral("手动重启内核成功"));
        d._restarts->reset();
        d.addLog(QStringLiteral("等待内核完全启动..."));
        d.later(d._timings.manualRestartStart, [this, epoch] {
            if (!_dashboard.isCurrent(epoch))
                return;
            _dashboard.addLog(QStringLiteral("重新尝试启动代理服务..."));
            start();
        });
        d.showSnackbar(QStringLiteral("重启成功"), QStringLiteral("内核已重启，正在启动代理服务..."),
                       DashboardController::SnackLook::success);
        return;
    }
    d.addLog(QStringLiteral("手动重启内核失败: ") + message);
    d.showErrorDialog(QStringLiteral("手动重启内核失败：\n") + message +
                          QStringLiteral("\n\n建议：\n• 检查应用权限\n• 重新启动应用\n• 联系技术支持"),
                      QStringLiteral("重启失败"));
}

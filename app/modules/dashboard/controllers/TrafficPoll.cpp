#include "modules/dashboard/controllers/TrafficPoll.h"

#include "engine/manager/ClashManager.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/dashboard/controllers/DashboardFormat.h"

#include <QPointer>

#include <optional>

using namespace dashboard;

TrafficPoll::TrafficPoll(DashboardController &dashboard) : _dashboard(dashboard) {}

void TrafficPoll::start() {
    DashboardController &d = _dashboard;
    stop();
    if (!d.isProxyRunning()) {
        d.addLog(QStringLiteral("代理未运行，无法启动流量监控"));
        return;
    }
    d.addLog(QStringLiteral("启动流量监控"));
    d.isTrafficMonitoring.set(true);
    _timer = d.pollWhileRunning(QStringLiteral("DashboardController::updateTrafficInfo"), d._timings.trafficPoll,
                                [this] { return update(); }, [this] { stop(); });
}

void TrafficPoll::stop() {
    DashboardController &d = _dashboard;
    if (_timer) {
        d.retireTimer(std::move(_timer));
        d.isTrafficMonitoring.set(false);
        d.addLog(QStringLiteral("停止流量监控"));
    }
    d.uploadSpeed.set(QStringLiteral("0 B/s"));
    d.downloadSpeed.set(QStringLiteral("0 B/s"));
}

QCoro::Task<void> TrafficPoll::update() {
    QPointer<DashboardController> self(&_dashboard);
    DashboardController &d = _dashboard;
    const quint64 epoch = d._epoch;
    ClashManager &manager = ClashManager::getInstance();
    try {
        const std::optional<Json> speed = co_await manager.getTrafficInfo();
        if (!self || !d.isCurrent(epoch))
            co_return;
        if (speed && speed->is_object()) {
            const qint64 up = intAt(*speed, "up");
            const qint64 down = intAt(*speed, "down");
            d.uploadSpeed.set(ClashManager::formatSpeed(up));
            d.downloadSpeed.set(ClashManager::formatSpeed(down));
        }
        const std::optional<Json> total = co_await manager.getTotalTrafficInfo();
        if (!self || !d.isCurrent(epoch))
            co_return;
        if (total && total->is_object()) {
            const qint64 up = intAt(*total, "up");
            const qint64 down = intAt(*total, "down");
            d.totalUpload.set(ClashManager::formatTraffic(up));
            d.totalDownload.set(ClashManager::formatTraffic(down));
        }
    } catch (...) {
        if (self && d.isCurrent(epoch))
            d.addLog(QStringLiteral("更新流量信息失败: ") + errorText(std::current_exception()));
    }
}

#pragma once

#include "modules/dashboard/controllers/DashboardController.h"

// Puts the controller in the state of a loaded page with a running, healthy proxy, as the page
// tests and the page benchmark show it.
inline void setRunningHealthy(DashboardController &c) {
    c.isInitializing.set(false);
    c.userEmail.set(QStringLiteral("user+vip@example.com"));
    c.expireTime.set(QStringLiteral("2027-06-30 23:59:59"));
    c.usedTraffic.set(QStringLiteral("1.50 GB"));
    c.totalTraffic.set(QStringLiteral("100.00 GB"));
    c.trafficUsagePercent.set(QStringLiteral("1.5%"));
    c.isProxyRunning.set(true);
    c.proxyStatusText.set(QStringLiteral("代理服务已启动"));
    c.serviceStatusText.set(QStringLiteral("连接成功 - 服务运行正常"));
    c.serviceStatusColor.set(QStringLiteral("#6BCF7F"));
    c.serviceConnectionText.set(QStringLiteral("连接正常"));
    c.selectedNodeName.set(QStringLiteral("香港 01 | IPLC"));
}

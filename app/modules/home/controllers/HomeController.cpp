#include "modules/home/controllers/HomeController.h"

#include "foundation/AppIdentity.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "routes/DependencyContainer.h"

QString HomeController::getTitle() const {
    switch (currentIndex()) {
    case 0:
        return QStringLiteral("首页");
    case 1:
        return QStringLiteral("日志");
    case 2:
        return QStringLiteral("设置");
    default:
        return QString::fromLatin1(kAppTitle);
    }
}

void HomeController::refreshProxy() {
    auto &container = DependencyContainer::instance();
    if (!container.isRegistered<DashboardController>())
        return;
    container.find<DashboardController>()->refreshProxy();
}

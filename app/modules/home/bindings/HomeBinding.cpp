#include "modules/home/bindings/HomeBinding.h"

#include "modules/dashboard/bindings/DashboardBinding.h"
#include "modules/home/controllers/HomeController.h"
#include "modules/home/views/HomeView.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"

void HomeBinding::dependencies() {
    DependencyContainer::instance().lazyPut<HomeController>([] { return std::make_shared<HomeController>(); });
    DashboardBinding::dependencies();
}

namespace {
const AppPages::Registration kHomeRoute{
    AppPage::route(QStringLiteral("/home"), [] { HomeBinding::dependencies(); }, [] { return new HomeView; })};
} // namespace

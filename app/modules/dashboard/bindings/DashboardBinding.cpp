#include "modules/dashboard/bindings/DashboardBinding.h"

#include "modules/dashboard/controllers/DashboardController.h"
#include "routes/DependencyContainer.h"

void DashboardBinding::dependencies() {
    auto &container = DependencyContainer::instance();
    // Made at the first find(); a second install (the "/home" route) keeps the one that exists.
    container.lazyPut<DashboardController>([] { return std::make_shared<DashboardController>(); });
}

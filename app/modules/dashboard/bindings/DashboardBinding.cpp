#include "modules/dashboard/bindings/DashboardBinding.h"

#include "modules/dashboard/controllers/DashboardController.h"
#include "routes/DependencyContainer.h"

void DashboardBinding::dependencies() {
    // Made at the first find(); a second install (the "/home" route) keeps the one that exists.
    DependencyContainer::instance().lazyPut<DashboardController>([] { return std::make_shared<DashboardController>(); });
}

#include "modules/dashboard/bindings/DashboardBinding.h"

#include "core/AppInitializer.h"
#include "main.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "routes/DependencyContainer.h"

void DashboardBinding::dependencies() {
    auto &container = DependencyContainer::instance();
    // Made at the first find(); a second install (the "/home" route) keeps the one that exists.
    container.lazyPut<DashboardController>([] { return std::make_shared<DashboardController>(); });
    // The start-up object the entry point made; absent only where no entry point ran (tests).
    if (appInitializer)
        container.put<AppInitializer>(appInitializer);
}

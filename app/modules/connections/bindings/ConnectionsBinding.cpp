#include "modules/connections/bindings/ConnectionsBinding.h"

#include "modules/connections/controllers/ConnectionsController.h"
#include "routes/DependencyContainer.h"

void ConnectionsBinding::dependencies() {
    DependencyContainer::instance().lazyPut<ConnectionsController>(
        [] { return std::make_shared<ConnectionsController>(); });
}

#include "modules/nodes/bindings/NodesBinding.h"

#include "modules/nodes/controllers/NodesController.h"
#include "routes/DependencyContainer.h"

void NodesBinding::dependencies() {
    DependencyContainer::instance().lazyPut<NodesController>([] { return std::make_shared<NodesController>(); });
}

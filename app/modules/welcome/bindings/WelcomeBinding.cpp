#include "modules/welcome/bindings/WelcomeBinding.h"

#include "modules/welcome/controllers/WelcomeController.h"
#include "modules/welcome/views/WelcomeView.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"

void WelcomeBinding::dependencies() {
    DependencyContainer::instance().lazyPut<WelcomeController>([] { return std::make_shared<WelcomeController>(); });
}

namespace {
const AppPages::Registration kWelcomeRoute{AppPage::route(
    QStringLiteral("/welcome"), [] { WelcomeBinding::dependencies(); }, [] { return new WelcomeView; })};
} // namespace

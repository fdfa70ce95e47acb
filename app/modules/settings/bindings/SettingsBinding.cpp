#include "modules/settings/bindings/SettingsBinding.h"

#include "modules/settings/controllers/SettingsController.h"
#include "modules/settings/views/SettingsView.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"

void SettingsBinding::dependencies() {
    DependencyContainer::instance().lazyPut<SettingsController>([] { return std::make_shared<SettingsController>(); });
}

namespace {
const AppPages::Registration kSettingsRoute{AppPage::child(
    QStringLiteral("/home"), QStringLiteral("/settings"), [] { SettingsBinding::dependencies(); },
    [] { return new SettingsView; })};
}

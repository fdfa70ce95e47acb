#include "modules/auth/bindings/AuthBinding.h"

#include "modules/auth/controllers/AuthController.h"
#include "modules/auth/views/LoginView.h"
#include "modules/auth/views/RegisterView.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"

void AuthBinding::dependencies() {
    DependencyContainer::instance().lazyPut<AuthController>([] { return std::make_shared<AuthController>(); });
}

namespace {
const AppPages::Registration kLoginRoute{
    AppPage::route(QStringLiteral("/login"), [] { AuthBinding::dependencies(); }, [] { return new LoginView; })};
const AppPages::Registration kRegisterRoute{
    AppPage::route(QStringLiteral("/register"), [] { AuthBinding::dependencies(); }, [] { return new RegisterView; })};
} // namespace

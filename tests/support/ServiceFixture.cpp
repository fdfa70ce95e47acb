#include "support/ServiceFixture.h"
#include "support/EventWait.h"

#include "network/ApiService.h"
#include "network/ErrorHandlerService.h"
#include "network/HttpClient.h"
#include "settings/AppConfigManager.h"

const QString ServiceFixture::kEmail = QStringLiteral("user@example.com");
const QString ServiceFixture::kPassword = QStringLiteral("s3cret-pass");
const QString ServiceFixture::kNickname = QStringLiteral("小明");

void ServiceFixture::SetUp() {
    TestEnvironment::SetUp();
    ASSERT_TRUE(standin.isRunning());
    AppConfigManager::resetForTests();
    ErrorHandlerService::instance().resetForTests();
    HttpClient::instance().resetForTests(standin.urls(), {}, standin.authority());
    ApiService::instance().resetForTests();
    standin.addUser(kEmail, kPassword, kNickname);
    waitForTask(ApiService::instance().initialize());
}

void ServiceFixture::TearDown() {
    HttpClient::instance().resetForTests({});
    ApiService::instance().resetForTests();
    AppConfigManager::resetForTests();
    TestEnvironment::TearDown();
}

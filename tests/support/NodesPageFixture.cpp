#include "support/NodesPageFixture.h"

#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/nodes/controllers/NodesController.h"
#include "modules/nodes/views/NodesView.h"
#include "modules/nodes/widgets/NodeCard.h"
#include "modules/nodes/widgets/NodeList.h"
#include "network/ApiService.h"
#include "network/ErrorHandlerService.h"
#include "network/HttpClient.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"
#include "routes/Navigator.h"
#include "settings/AppConfigManager.h"
#include "settings/SharedPreferencesUtil.h"
#include "support/EventWait.h"
#include "support/VirtualTime.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using Json = nlohmann::ordered_json;

const QString NodesPageFixture::kNodesPath = QStringLiteral("/api/client/v4/nodes");

Json nodeJson(std::optional<int> id, const char *name, const char *type, int vless, const char *leables) {
    Json n = Json::object();
    if (id)
        n["id"] = *id;
    n["name"] = name;
    n["host"] = "node.example";
    n["type"] = type;
    n["port"] = 443;
    n["vless"] = vless;
    n["leables"] = leables;
    return n;
}

void NodesPageFixture::SetUp() {
    CorePageFixture::SetUp();
    ASSERT_TRUE(api.isRunning());
    ErrorHandlerService::instance().resetForTests();
    HttpClient::instance().resetForTests(api.urls(), {}, api.authority());
    ApiService::instance().resetForTests();
    api.addUser(QStringLiteral("user@example.com"), QStringLiteral("pass-1234"));
    runOnVirtualTime(clock(), ApiService::instance().initialize());
    runOnVirtualTime(clock(), ApiService::instance().login(QStringLiteral("user@example.com"), QStringLiteral("pass-1234")));
    AppPages::add(AppPage::route(QStringLiteral("/below"), [] {}, [] { return new QWidget; }));
}

void NodesPageFixture::TearDown() {
    // The dashboard's start-up load (an account fetch, retried on the clock) ends with the test.
    if (DependencyContainer::instance().isMade<DashboardController>())
        drive([] { return !dashboard().isInitializing.get(); }, 15000);
    AppPages::remove(QStringLiteral("/below"));
    CorePageFixture::TearDown();
    HttpClient::instance().resetForTests({});
    ApiService::instance().resetForTests();
}

void NodesPageFixture::open(bool waitForLoad) {
    startShell(QStringLiteral("/below"), [] {
        DependencyContainer::instance().put(std::make_shared<DashboardController>(), DependencyContainer::Lifetime::permanent);
    });
    dashboard().selectedNodeName.set(AppConfigManager::kNoNodeSelected);
    ASSERT_TRUE(navigator().push(QStringLiteral("/nodes")));
    settle();
    if (waitForLoad)
        ASSERT_TRUE(drive([&] { return !controller().isInitializing.get(); }));
}

bool NodesPageFixture::drive(const std::function<bool()> &condition, int realMs) {
    QElapsedTimer real;
    real.start();
    qint64 spent = 0;
    return waitUntil(condition, realMs, 5, [&] {
        const auto next = clock().msUntilNextTimer();
        if (next && spent + *next <= 3 * real.elapsed()) {
            spent += *next;
            clock().advance(*next);
        }
    });
}

NodesView &NodesPageFixture::view() const {
    return *qobject_cast<NodesView *>(navigator().currentView());
}

NodesController &NodesPageFixture::controller() {
    return *DependencyContainer::instance().find<NodesController>();
}

DashboardController &NodesPageFixture::dashboard() {
    return *DependencyContainer::instance().find<DashboardController>();
}

NodeCard *NodesPageFixture::card(qsizetype row) const {
    view().nodeList()->scrollToRow(row);
    return view().nodeList()->cardAt(row);
}

std::vector<QString> NodesPageFixture::cardNames() const {
    std::vector<QString> names;
    for (NodeCard *card : view().nodeList()->cards())
        names.push_back(card->node().name.value_or(QString()));
    return names;
}

QString NodesPageFixture::savedName() {
    return runOnVirtualTime(clock(), SharedPreferencesUtil::instance().getString(SharedPreferencesUtil::kSelectedNodeName))
        .value_or(QString());
}

void NodesPageFixture::setFault(const QString &kind) {
    for (int i = 0; i < api.urls().size(); ++i)
        api.fault(i, kNodesPath, kind);
}

std::vector<std::string> NodesPageFixture::switches() const {
    std::vector<std::string> out;
    for (const auto &line : core->received(QStringLiteral("changeProxy")))
        out.push_back(line.data.value("group-name", "") + " -> " + line.data.value("proxy-name", ""));
    return out;
}

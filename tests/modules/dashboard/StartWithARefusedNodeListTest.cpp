// A start after the service's node list was refused: the power button says why there are no
// nodes, where it said the list was empty and asked for a refresh that brings the same list.

#include "modules/dashboard/controllers/DashboardController.h"
#include "network/ApiService.h"
#include "settings/AppConfigManager.h"
#include "support/DashboardFixture.h"
#include "support/EventWait.h"
#include "support/Screenshot.h"

#include <gtest/gtest.h>

namespace {

using Json = nlohmann::ordered_json;

class StartWithARefusedNodeListTest : public DashboardFixture {};

TEST_F(StartWithARefusedNodeListTest, ThePowerButtonSaysTheListIsTooLong) {
    Json nodes = Json::array();
    for (int id = 1; id <= 10001; ++id)
        nodes.push_back(Json{{"id", id}, {"name", "节点 " + std::to_string(id)}, {"type", "vless"}});
    service.setRecord(QStringLiteral("nodes"), nodes);
    store().clearNodeList();
    // As the sign-in takes the list.
    EXPECT_ANY_THROW(waitForTask(ApiService::instance().fetchNodes()));
    ASSERT_TRUE(store().nodeList.get().isEmpty());

    startShell();
    bootCore();
    dashboard->startProxy();
    ASSERT_TRUE(driveUntil([&] { return dialogTexts().contains(QStringLiteral("启动失败")); })) << dump().toStdString();
    const QString said = QStringLiteral("无法读取节点列表：节点列表过长，共 10,001 个节点，超过上限 10,000 个");
    EXPECT_TRUE(dialogTexts().contains(said)) << dialogTexts().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(logged(QStringLiteral("代理启动任务失败: ") + said)) << dump().toStdString();
    EXPECT_FALSE(dialogTexts().join(QLatin1Char('|')).contains(QStringLiteral("节点列表为空")));
    saveScreenshot(_root.get(), QStringLiteral("dashboard_start_node_list_refused"));

    // A list read later is a list again: an empty one says so.
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    service.setRecord(QStringLiteral("nodes"), Json::array());
    EXPECT_TRUE(waitForTask(ApiService::instance().fetchNodes()).isEmpty());
    dashboard->startProxy();
    ASSERT_TRUE(driveUntil([&] { return dialogTexts().contains(QStringLiteral("节点列表为空，请刷新节点列表")); }))
        << dialogTexts().join(QLatin1Char('|')).toStdString();
}

} // namespace

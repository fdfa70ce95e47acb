#include "engine/tasks/AuthenticateTask.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "network/ApiService.h"
#include "settings/AppConfigManager.h"
#include "support/EventWait.h"
#include "support/ServiceFixture.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using Json = nlohmann::ordered_json;

class AuthenticateTaskTest : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ServiceTaskManager::getInstance().resetForTests();
        run(ApiService::instance().login(kEmail, kPassword));
    }
    void TearDown() override {
        ServiceTaskManager::getInstance().resetForTests();
        ServiceFixture::TearDown();
    }

    TaskResult authenticate() {
        auto task = std::make_shared<AuthenticateTask>(
            ServiceTask::newId(QString::fromUtf8(AuthenticateTask::kIdPrefix)),
            [this](const NodeModel &node) { authorised.push_back(node); },
            [this](const QString &message, std::optional<int> code) { errors.push_back({message, code}); });
        return run(ServiceTaskManager::getInstance().addTask(task));
    }
    static AppConfigManager &store() { return AppConfigManager::getInstance(); }

    std::vector<NodeModel> authorised;
    std::vector<std::pair<QString, std::optional<int>>> errors;
};

TEST_F(AuthenticateTaskTest, TheAuthorisedNodeBecomesTheSelectionWhenNoneWasChosen) {
    standin.setRecord(QStringLiteral("authUser"), Json{{"id", 42}, {"name", "新加坡 42"}, {"type", "vless"}});
    const QString shownBefore = store().getSelectedNodeName();

    const TaskResult result = authenticate();

    ASSERT_TRUE(result.succeeded()) << result.message()->toStdString();
    EXPECT_EQ(result.message(), QStringLiteral("用户认证成功，获取节点: 新加坡 42"));
    ASSERT_EQ(authorised.size(), 1u);
    EXPECT_EQ(authorised[0].id, 42);
    EXPECT_TRUE(errors.empty());
    const Json &data = *result.data();
    EXPECT_EQ(data["authNode"]["id"], 42);
    EXPECT_TRUE(data["previousNode"].is_null());
    EXPECT_EQ(data["useAuthNode"], true);
    const auto selected = waitForTask(store().getSelectedNode());
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->id, 42);
    EXPECT_EQ(store().getSelectedNodeName(), shownBefore) << "the displayed name is left to the dashboard";
}

TEST_F(AuthenticateTaskTest, ANodeTheUserChoseStaysSelected) {
    standin.setRecord(QStringLiteral("authUser"), Json{{"id", 42}});
    NodeModel chosen;
    chosen.id = 7;
    chosen.name = QStringLiteral("东京 07");
    ASSERT_TRUE(waitForTask(store().setSelectedNode(chosen)));

    const TaskResult result = authenticate();

    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.message(), QStringLiteral("用户认证成功，获取节点: 未命名节点"));
    EXPECT_EQ((*result.data())["useAuthNode"], false);
    EXPECT_EQ((*result.data())["previousNode"]["id"], 7);
    EXPECT_EQ(waitForTask(store().getSelectedNode())->id, 7);
}

struct RefusalCase {
    const char *name;
    QString body;
    QString callbackMessage;
    int code;
};

class AuthenticateTaskRefusal : public AuthenticateTaskTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AuthenticateTaskRefusal, IsReportedWithTheServicesCode) {
    standin.script(-1, QStringLiteral("/api/client/v3/authUser"), 200, GetParam().body);

    const TaskResult result = authenticate();

    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.message(),
              QStringLiteral("用户认证失败: %1 (错误码: %2)").arg(GetParam().callbackMessage).arg(GetParam().code));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, GetParam().callbackMessage);
    EXPECT_EQ(errors[0].second, GetParam().code);
    EXPECT_TRUE(authorised.empty());
    EXPECT_FALSE(waitForTask(store().getSelectedNode()).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AuthenticateTaskRefusal,
    ::testing::Values(RefusalCase{"OtherRet", QStringLiteral(R"({"ret":5})"), QStringLiteral("认证失败"), 5},
                      RefusalCase{"Refused", QStringLiteral(R"({"ret":0,"msg":"账户未激活"})"),
                                  QStringLiteral("获取用户认证信息失败: 账户未激活"), -1}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

#include "foundation/AppLogger.h"
#include "foundation/OutsideText.h"
#include "models/JsonTypeError.h"
#include "network/ApiService.h"
#include "network/ErrorHandlerService.h"
#include "network/HttpClient.h"
#include "network/HttpException.h"
#include "network/TransportException.h"
#include "settings/AppConfigManager.h"
#include "settings/SharedPreferencesUtil.h"
#include "support/EventWait.h"
#include "support/LogInspection.h"
#include "support/ServiceFixture.h"

#include <qcoro/qcorotask.h>

namespace {

using Json = nlohmann::ordered_json;

// Every call of the service API against the stand-in service over real sockets.
class ApiServiceTest : public ServiceFixture {
protected:
    template<typename E, typename T>
    E failureOf(QCoro::Task<T> task) {
        try {
            run(std::move(task));
        } catch (const E &e) {
            return e;
        }
        throw std::runtime_error("the call did not fail as expected");
    }

    std::optional<QString> pref(const QString &key) { return waitForTask(prefs.getString(key)); }
    void setPref(const QString &key, const QString &value) { waitForTask(prefs.setString(key, value)); }

    // The one request made to a path.
    Json onlyRequestTo(const QString &path) {
        const Json seen = standin.requestsTo(path);
        EXPECT_EQ(seen.size(), 1u) << path.toStdString();
        return seen.empty() ? Json::object() : seen[0];
    }
    static bool appLogged(const QString &message, LogLevel level) { return countLogged(LogType::app, message, level) > 0; }

    LoginModel signIn() { return run(api.login(kEmail, kPassword)); }

    ApiService &api = ApiService::instance();
    SharedPreferencesUtil &prefs = SharedPreferencesUtil::instance();
};

TEST_F(ApiServiceTest, InitializeRestoresTheSavedServerOnce) {
    api.resetForTests();
    HttpClient::instance().resetForTests(standin.urls(), {}, standin.authority());
    const int linesBefore = countLogged(LogType::app, QStringLiteral("API服务初始化成功"));
    waitForTask(prefs.setInt(SharedPreferencesUtil::kCurrentApiUrlIndex, 3));
    waitForTask(api.initialize());
    waitForTask(api.initialize());
    EXPECT_TRUE(api.isInitialized());
    EXPECT_EQ(HttpClient::instance().currentUrlIndex(), 3);
    EXPECT_TRUE(HttpClient::instance().onAuthFailed);
    EXPECT_EQ(countLogged(LogType::app, QStringLiteral("API服务初始化成功")), linesBefore + 1);
}

// A damaged preferences file must not keep the client from starting: text where the server index
// belongs reads as no index, with a warning, and initialisation goes on with the first server.
TEST_F(ApiServiceTest, InitializeReadsAServerIndexOfTheWrongTypeAsNone) {
    api.resetForTests();
    HttpClient::instance().resetForTests(standin.urls(), {}, standin.authority());
    waitForTask(prefs.setString(SharedPreferencesUtil::kCurrentApiUrlIndex, QStringLiteral("3")));
    waitForTask(api.initialize());
    EXPECT_TRUE(api.isInitialized());
    EXPECT_EQ(HttpClient::instance().currentUrlIndex(), 0);
    EXPECT_TRUE(appLogged(QStringLiteral("偏好设置 current_api_url_index 不是整数，按未设置处理"), LogLevel::warning));
}

TEST_F(ApiServiceTest, LoginStoresRecordCredentialsAndToken) {
    const LoginModel login = signIn();

    const Json request = onlyRequestTo(QStringLiteral("/api/client/v3/login"));
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["body"], R"({"email":"user@example.com","password":"s3cret-pass"})");
    EXPECT_FALSE(request["headers"].contains("Authorization"));

    ASSERT_TRUE(login.token && !login.token->isEmpty());
    ASSERT_TRUE(login.user);
    EXPECT_EQ(login.user->email, kEmail);
    EXPECT_EQ(login.user->name, kNickname);
    EXPECT_EQ(login.subUrl, QStringLiteral("https://example.com/sub/1"));
    EXPECT_EQ(pref(SharedPreferencesUtil::kToken), login.token);
    EXPECT_EQ(pref(SharedPreferencesUtil::kUserEmail), kEmail);
    EXPECT_EQ(pref(SharedPreferencesUtil::kUserPassword), kPassword);
    EXPECT_EQ(AppConfigManager::getInstance().getLoginInfo(), login);
    EXPECT_TRUE(appLogged(QStringLiteral("确认 token 已成功保存到 SharedPreferences"), LogLevel::info));
    EXPECT_FALSE(anyLogContains(login.token->left(6)));
}

TEST_F(ApiServiceTest, RefusedLoginStoresNothing) {
    const auto error = failureOf<HttpException>(api.login(kEmail, QStringLiteral("wrong")));
    EXPECT_EQ(error.message(), QStringLiteral("邮箱或者密码错误"));
    EXPECT_EQ(error.type(), HttpErrorType::apiResponseError);
    EXPECT_FALSE(pref(SharedPreferencesUtil::kToken));
    EXPECT_FALSE(pref(SharedPreferencesUtil::kUserEmail));
    EXPECT_FALSE(pref(SharedPreferencesUtil::kUserPassword));
    EXPECT_FALSE(AppConfigManager::getInstance().getLoginInfo());
    EXPECT_TRUE(appLogged(QStringLiteral("用户登录失败"), LogLevel::error));
}

TEST_F(ApiServiceTest, LoginAnswerWithoutTokenStillKeepsTheCredentials) {
    standin.script(-1, QStringLiteral("/api/client/v3/login"), 200,
                   QStringLiteral(R"({"ret":1,"data":{"user":{"id":7,"email":"user@example.com"}}})"));
    const LoginModel login = signIn();
    EXPECT_FALSE(login.token);
    EXPECT_EQ(login.user->id, 7);
    EXPECT_FALSE(pref(SharedPreferencesUtil::kToken));
    EXPECT_EQ(pref(SharedPreferencesUtil::kUserPassword), kPassword);
    EXPECT_TRUE(AppConfigManager::getInstance().getLoginInfo());
    EXPECT_TRUE(appLogged(QStringLiteral("登录响应中没有 token 或 token 为空"), LogLevel::warning));
}

TEST_F(ApiServiceTest, RegisterSendsTheAccountAndAnswersTrue) {
    EXPECT_TRUE(run(api.registerUser(QStringLiteral("new@example.com"), QStringLiteral("pw-123"), QStringLiteral("新"))));
    const Json request = onlyRequestTo(QStringLiteral("/api/client/v2/register"));
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(Json::parse(request["body"].get<std::string>()),
              (Json{{"email", "new@example.com"}, {"password", "pw-123"}, {"name", "新"}}));
    // The new account can sign in.
    EXPECT_NO_THROW(run(api.login(QStringLiteral("new@example.com"), QStringLiteral("pw-123"))));
}

TEST_F(ApiServiceTest, RegisterAnswersByRet) {
    const QString path = QStringLiteral("/api/client/v2/register");
    standin.script(-1, path, 200, QStringLiteral(R"({"ret":2})"));
    EXPECT_FALSE(run(api.registerUser(kEmail, kPassword, {})));

    standin.script(-1, path, 200, QStringLiteral(R"({"ret":0,"msg":"邮箱已被注册"})"));
    const auto error = failureOf<HttpException>(api.registerUser(kEmail, kPassword, {}));
    EXPECT_EQ(error.message(), QStringLiteral("邮箱已被注册"));
    EXPECT_TRUE(appLogged(QStringLiteral("用户注册失败"), LogLevel::error));
}

TEST_F(ApiServiceTest, LogoutEndsTheSessionAndForgetsTheCredentials) {
    const LoginModel login = signIn();
    waitForTask(prefs.setInt(SharedPreferencesUtil::kSelectedNode, 101));
    setPref(SharedPreferencesUtil::kSelectedNodeName, QStringLiteral("香港 01"));
    waitForTask(prefs.setBool(SharedPreferencesUtil::kRememberMe, true));
    setPref(SharedPreferencesUtil::kEmail, kEmail);

    EXPECT_TRUE(run(api.logout()));
    const Json request = onlyRequestTo(QStringLiteral("/api/client/v3/logout"));
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["headers"]["Authorization"], "Bearer " + login.token->toStdString());
    EXPECT_EQ(standin.command({{"cmd", "sessions"}})["count"], 0);

    EXPECT_FALSE(pref(SharedPreferencesUtil::kToken));
    EXPECT_FALSE(pref(SharedPreferencesUtil::kUserEmail));
    EXPECT_FALSE(pref(SharedPreferencesUtil::kUserPassword));
    EXPECT_FALSE(AppConfigManager::getInstance().getLoginInfo());
    EXPECT_EQ(pref(SharedPreferencesUtil::kEmail), kEmail);
    EXPECT_EQ(waitForTask(prefs.getInt(SharedPreferencesUtil::kSelectedNode)), 101);
    EXPECT_EQ(pref(SharedPreferencesUtil::kSelectedNodeName), QStringLiteral("香港 01"));
    EXPECT_EQ(waitForTask(prefs.getBool(SharedPreferencesUtil::kRememberMe)), true);
}

TEST_F(ApiServiceTest, FailedLogoutStillSignsOutLocally) {
    signIn();
    standin.fault(-1, QStringLiteral("/api/client/v3/logout"), QStringLiteral("status500"));
    failureOf<TransportException>(api.logout());
    EXPECT_FALSE(pref(SharedPreferencesUtil::kToken));
    EXPECT_FALSE(pref(SharedPreferencesUtil::kUserPassword));
    EXPECT_FALSE(AppConfigManager::getInstance().getLoginInfo());
    EXPECT_TRUE(appLogged(QStringLiteral("用户登出失败"), LogLevel::error));
}

TEST_F(ApiServiceTest, FetchNodesDecodesAndStoresTheListInOrder) {
    const LoginModel login = signIn();
    const QList<NodeModel> nodes = run(api.fetchNodes());

    const Json request = onlyRequestTo(QStringLiteral("/api/client/v4/nodes"));
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["query"], (Json{{"vless", "1"}}));
    EXPECT_EQ(request["headers"]["Authorization"], "Bearer " + login.token->toStdString());

    ASSERT_EQ(nodes.size(), 4);
    EXPECT_EQ(nodes[0].name, QStringLiteral("香港 01"));
    EXPECT_EQ(nodes[1].v2_path, QStringLiteral("/ray"));
    EXPECT_EQ(nodes[1].traffic_rate, 1);  // 1.5 truncated
    EXPECT_EQ(nodes[3].method, QStringLiteral("aes-256-gcm"));
    EXPECT_EQ(AppConfigManager::getInstance().nodeList.get(), nodes);
}

TEST_F(ApiServiceTest, FetchNodesStoresAnEmptyListAndRefusesAMissingOne) {
    signIn();
    standin.setRecord(QStringLiteral("nodes"), Json::array());
    EXPECT_TRUE(run(api.fetchNodes()).isEmpty());
    EXPECT_TRUE(AppConfigManager::getInstance().nodeList.get().isEmpty());

    standin.script(-1, QStringLiteral("/api/client/v4/nodes"), 200, QStringLiteral(R"({"ret":1})"));
    failureOf<JsonTypeError>(api.fetchNodes());
    EXPECT_TRUE(appLogged(QStringLiteral("获取节点列表失败"), LogLevel::error));
}

TEST_F(ApiServiceTest, FetchUserInfoDecodesTheAccount) {
    signIn();
    const UserModel user = run(api.fetchUserInfo());
    EXPECT_EQ(onlyRequestTo(QStringLiteral("/api/client/v4/userinfo"))["method"], "GET");
    EXPECT_EQ(user.account, kEmail);
    EXPECT_EQ(user.nickname, kNickname);
    EXPECT_EQ(user.transfer_enable, Json(107374182400LL));
    EXPECT_EQ(user.expired_at, QStringLiteral("2026-12-31 23:59:59"));
}

TEST_F(ApiServiceTest, FetchUserInfoFailureIsLoggedAndRethrown) {
    // No token and no saved credentials: the 401 reaches the caller unchanged.
    const auto failure = failureOf<TransportException>(api.fetchUserInfo());
    EXPECT_EQ(failure.statusCode(), 401);
    EXPECT_TRUE(appLogged(QStringLiteral("获取用户信息失败"), LogLevel::error));
}

TEST_F(ApiServiceTest, FetchSysConfigDecodesAndStoresTheLinks) {
    const SysConfigModel config = run(api.fetchSysConfig());
    EXPECT_EQ(onlyRequestTo(QStringLiteral("/api/client/v3/getconfig"))["method"], "GET");
    EXPECT_EQ(config.user_reset, QStringLiteral("https://example.com/password/reset"));
    EXPECT_EQ(config.tag, 1);
    EXPECT_EQ(AppConfigManager::getInstance().getSysConfig(), config);
}

TEST_F(ApiServiceTest, AnAnswerNestedTooDeepFailsLikeAnyBadAnswer) {
    const std::string nested = R"({"ret":1,"data":{"app_name":)" + std::string(20000, '[') + std::string(20000, ']') + "}}";
    standin.script(-1, QStringLiteral("/api/client/v3/getconfig"), 200, QString::fromStdString(nested));
    failureOf<JsonTypeError>(api.fetchSysConfig());
    EXPECT_TRUE(appLogged(QStringLiteral("获取系统配置失败"), LogLevel::error));
}

TEST_F(ApiServiceTest, FetchUpdateVersionSendsTheClientVersion) {
    const UpdateVersionModel version = run(api.fetchUpdateVersion());
    const Json request = onlyRequestTo(QStringLiteral("/api/client/v3/version"));
    EXPECT_EQ(request["query"], (Json{{"appversion", "2.2.3"}, {"tag", "mac"}}));
    EXPECT_EQ(version.appversion, QStringLiteral("2.2.3"));
    EXPECT_EQ(version.versionupdate, 0);
}

TEST_F(ApiServiceTest, FetchAuthUserAnswersTheAuthorisedNode) {
    signIn();
    const auto answer = run(api.fetchAuthUser());
    EXPECT_EQ(onlyRequestTo(QStringLiteral("/api/client/v3/authUser"))["method"], "GET");
    ASSERT_TRUE(std::holds_alternative<NodeModel>(answer));
    EXPECT_EQ(std::get<NodeModel>(answer).id, 101);
}

struct AuthRefusalCase {
    const char *name;
    int status;
    QString body;
    AuthUserError expected;
};

class FetchAuthUserRefusalTest : public ApiServiceTest, public ::testing::WithParamInterface<AuthRefusalCase> {};

TEST_P(FetchAuthUserRefusalTest, AnswersWithAnErrorInsteadOfThrowing) {
    standin.script(-1, QStringLiteral("/api/client/v3/authUser"), GetParam().status, GetParam().body);
    const auto answer = run(api.fetchAuthUser());
    ASSERT_TRUE(std::holds_alternative<AuthUserError>(answer));
    const AuthUserError &error = std::get<AuthUserError>(answer);
    EXPECT_EQ(error.errorCode, GetParam().expected.errorCode);
    if (error.errorCode == -1) {
        // A failed request carries the failure's own text after the prefix.
        EXPECT_TRUE(error.errorMsg.startsWith(GetParam().expected.errorMsg)) << error.errorMsg.toStdString();
    } else {
        EXPECT_EQ(error.errorMsg, GetParam().expected.errorMsg);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FetchAuthUserRefusalTest,
    ::testing::Values(
        AuthRefusalCase{"OtherRet", 200, R"({"ret":5})", {QStringLiteral("认证失败"), 5}},
        AuthRefusalCase{"OtherRetWithMessage", 200, R"({"ret":3,"msg":"套餐已到期"})", {QStringLiteral("套餐已到期"), 3}},
        AuthRefusalCase{"OtherRetWithALongMessage", 200,
                        QStringLiteral(R"({"ret":3,"msg":"%1"})").arg(QStringLiteral("套餐已到期").repeated(1000)),
                        {QStringLiteral("套餐已到期").repeated(1000).left(OutsideText::kShownChars) + QChar(0x2026), 3}},
        AuthRefusalCase{"NoRet", 200, R"({"data":{}})", {QStringLiteral("认证失败"), 0}},
        AuthRefusalCase{"Refused", 200, R"({"ret":0,"msg":"账户未激活"})",
                        {QStringLiteral("获取用户认证信息失败: 账户未激活"), -1}},
        AuthRefusalCase{"NodeNotAnObject", 200, R"({"ret":1,"data":[]})", {QStringLiteral("获取用户认证信息失败: "), -1}},
        AuthRefusalCase{"ServerDown", 500, R"({})", {QStringLiteral("获取用户认证信息失败: "), -1}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ApiServiceTest, FetchAuthUserLogsWhyThereIsNoNode) {
    standin.script(-1, QStringLiteral("/api/client/v3/authUser"), 200, QStringLiteral(R"({"ret":5})"));
    run(api.fetchAuthUser());
    EXPECT_TRUE(appLogged(QStringLiteral("用户认证失败: 错误码 5 - 认证失败"), LogLevel::error));
}

TEST_F(ApiServiceTest, IsLoggedInNeedsANonEmptyToken) {
    EXPECT_FALSE(waitForTask(api.isLoggedIn()));
    setPref(SharedPreferencesUtil::kToken, QString());
    EXPECT_FALSE(waitForTask(api.isLoggedIn()));
    setPref(SharedPreferencesUtil::kToken, QStringLiteral("t"));
    EXPECT_TRUE(waitForTask(api.isLoggedIn()));
}

} // namespace

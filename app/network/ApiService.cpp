#include "network/ApiService.h"

#include "foundation/AppLogger.h"
#include "foundation/ErrorText.h"
#include "foundation/OutsideText.h"
#include "models/JsonTypeError.h"
#include "models/NodeListReader.h"
#include "models/NodeListError.h"
#include "network/HttpClient.h"
#include "settings/AppConfigManager.h"
#include "settings/SharedPreferencesUtil.h"

namespace {

using Json = nlohmann::ordered_json;

const QString kLoginPath = QStringLiteral("/api/client/v3/login");
const QString kRegisterPath = QStringLiteral("/api/client/v2/register");
const QString kLogoutPath = QStringLiteral("/api/client/v3/logout");
const QString kNodesPath = QStringLiteral("/api/client/v4/nodes?vless=1");
const QString kUserInfoPath = QStringLiteral("/api/client/v4/userinfo");
const QString kConfigPath = QStringLiteral("/api/client/v3/getconfig");
const QString kVersionPath = QStringLiteral("/api/client/v3/version");
const QString kAuthUserPath = QStringLiteral("/api/client/v3/authUser");

void logFailure(const QString &message, std::exception_ptr error) {
    AppLogger::getInstance().errorLog(message, LogType::app, errorText(error));
}

// Runs a call, logging what escapes it with the call's own text before passing it on unchanged.
template<typename T>
QCoro::Task<T> loggingFailures(QString message, QCoro::Task<T> call) {
    try {
        co_return co_await std::move(call);
    } catch (...) {
        logFailure(message, std::current_exception());
        throw;
    }
}

// The payload of an envelope, which must be of the expected JSON type.
const Json &payload(const Json &body, Json::value_t expected) {
    if (!body.is_object() || !body.contains("data") || body["data"].type() != expected)
        throw JsonTypeError("the answer's \"data\" is missing or of the wrong type");
    return body["data"];
}

// The record in an answer's "data" object.
template<typename T>
QCoro::Task<T> getRecord(QString path, QList<QPair<QString, QString>> query, HttpRequestOptions options) {
    const Json body = co_await HttpClient::instance().get(std::move(path), std::move(query), options);
    co_return T::fromJson(payload(body, Json::value_t::object));
}

// getRecord, logging a failure with the call's own text.
template<typename T>
QCoro::Task<T> fetchRecord(QString message, QString path, QList<QPair<QString, QString>> query = {},
                           HttpRequestOptions options = {}) {
    auto call = getRecord<T>(std::move(path), std::move(query), options);
    T record = co_await loggingFailures(std::move(message), std::move(call));
    co_return record;
}

bool retIsOne(const Json &body) {
    return body.is_object() && body.contains("ret") && body["ret"] == 1;
}

SharedPreferencesUtil &prefs() {
    return SharedPreferencesUtil::instance();
}

} // namespace

ApiService &ApiService::instance() {
    static ApiService service;
    return service;
}

QCoro::Task<void> ApiService::initialize() {
    if (_initialized)
        co_return;
    co_await prefs().init();
    co_await HttpClient::instance().init();
    HttpClient::instance().onAuthFailed = [] {};
    _initialized = true;
    AppLogger::getInstance().infoLog(QStringLiteral("API服务初始化成功"), LogType::app);
}

QCoro::Task<LoginModel> ApiService::login(QString email, QString password) {
    // Arguments of awaited calls are named locals: GCC 12 miscompiles temporaries inside co_await
    // expressions.
    QString message = QStringLiteral("用户登录失败");
    auto call = signIn(std::move(email), std::move(password));
    LoginModel login = co_await loggingFailures(std::move(message), std::move(call));
    co_return login;
}

QCoro::Task<LoginModel> ApiService::signIn(QString email, QString password) {
    AppLogger &log = AppLogger::getInstance();
    // Built before the co_await: GCC 12 keeps an initializer list's arrays badly across a suspension.
    Json credentials = {{"email", email.toStdString()}, {"password", password.toStdString()}};
    const Json body = co_await HttpClient::instance().post(kLoginPath, std::move(credentials));
    if (!body.is_object())
        throw JsonTypeError("the sign-in answer is not an object");
    LoginModel login = LoginModel::fromJson(body);

    AppConfigManager::getInstance().setLoginInfo(login);
    co_await prefs().setString(SharedPreferencesUtil::kUserEmail, email);
    co_await prefs().setString(SharedPreferencesUtil::kUserPassword, password);

    if (login.token && !login.token->isEmpty()) {
        co_await prefs().setString(SharedPreferencesUtil::kToken, *login.token);
        // The token is a credential: only its length goes to the log.
        log.infoLog(QStringLiteral("登录成功，token 已保存 (长度 %1)").arg(login.token->size()), LogType::app);
        const auto saved = co_await prefs().getString(SharedPreferencesUtil::kToken);
        if (saved && !saved->isEmpty())
            log.infoLog(QStringLiteral("确认 token 已成功保存到 SharedPreferences"), LogType::app);
        else
            log.errorLog(QStringLiteral("token 保存失败，SharedPreferences 中未找到 token"), LogType::app);
    } else {
        log.warningLog(QStringLiteral("登录响应中没有 token 或 token 为空"), LogType::app);
    }
    co_return login;
}

QCoro::Task<bool> ApiService::registerUser(QString email, QString password, QString name) {
    auto request = [](QString email, QString password, QString name) -> QCoro::Task<bool> {
        Json account = {{"email", email.toStdString()}, {"password", password.toStdString()}, {"name", name.toStdString()}};
        const Json body = co_await HttpClient::instance().post(kRegisterPath, std::move(account));
        co_return retIsOne(body);
    };
    QString message = QStringLiteral("用户注册失败");
    auto call = request(std::move(email), std::move(password), std::move(name));
    const bool registered = co_await loggingFailures(std::move(message), std::move(call));
    co_return registered;
}

QCoro::Task<bool> ApiService::logout() {
    QString message = QStringLiteral("用户登出失败");
    auto call = signOut();
    const bool accepted = co_await loggingFailures(std::move(message), std::move(call));
    co_return accepted;
}

QCoro::Task<bool> ApiService::signOut() {
    std::exception_ptr failure;
    bool accepted = false;
    try {
        const Json body = co_await HttpClient::instance().post(kLogoutPath);
        accepted = retIsOne(body);
    } catch (...) {
        failure = std::current_exception();
    }
    // Whatever the service said, the user asked to be signed out: a failed request must not
    // leave the credentials behind for the next start.
    co_await prefs().remove(SharedPreferencesUtil::kToken);
    co_await prefs().remove(SharedPreferencesUtil::kUserEmail);
    co_await prefs().remove(SharedPreferencesUtil::kUserPassword);
    AppConfigManager::getInstance().clearLoginInfo();
    if (failure)
        std::rethrow_exception(failure);
    co_return accepted;
}

QCoro::Task<QList<NodeModel>> ApiService::fetchNodes() {
    QString message = QStringLiteral("获取节点列表失败");
    auto call = loadNodes();
    QList<NodeModel> nodes = co_await loggingFailures(std::move(message), std::move(call));
    co_return nodes;
}

QCoro::Task<QList<NodeModel>> ApiService::loadNodes() {
    const Json body = co_await HttpClient::instance().get(kNodesPath);
    auto &store = AppConfigManager::getInstance();
    QList<NodeModel> nodes;
    try {
        static const Json kNoData;
        const auto data = body.find("data");
        // Read in place: the list's tree is the largest thing a sign-in holds.
        nodes = NodeListReader::fromJson(data != body.end() ? *data : kNoData);
    } catch (const NodeListError &refused) {
        // Kept, so that a start without nodes says why there are none.
        store.setNodeListRefused(refused.reason());
        throw;
    }
    store.setNodeList(nodes);
    co_return nodes;
}

QCoro::Task<UserModel> ApiService::fetchUserInfo() {
    auto call = fetchRecord<UserModel>(QStringLiteral("获取用户信息失败"), kUserInfoPath);
    UserModel user = co_await std::move(call);
    co_return user;
}

QCoro::Task<SysConfigModel> ApiService::fetchSysConfig() {
    auto call = fetchRecord<SysConfigModel>(QStringLiteral("获取系统配置失败"), kConfigPath);
    SysConfigModel config = co_await std::move(call);
    AppConfigManager::getInstance().setSysConfig(config);
    co_return config;
}

QCoro::Task<UpdateVersionModel> ApiService::fetchUpdateVersion() {
    QList<QPair<QString, QString>> query{{QStringLiteral("tag"), QStringLiteral("mac")},
                                         {QStringLiteral("appversion"), kAppVersion}};
    // A check that fails says nothing (no network-error dialog, no re-login), yet one server
    // that is down or slow must not let a forced update pass unseen: every server is asked once,
    // each attempt and the whole check bounded, since the start waits for the answer.
    HttpRequestOptions quiet;
    quiet.failover = false;
    quiet.boundMs = kVersionCheckBoundMs;
    quiet.everyServerWithinMs = kVersionCheckTotalMs;
    auto call = fetchRecord<UpdateVersionModel>(QStringLiteral("获取更新版本信息失败"), kVersionPath, std::move(query),
                                                quiet);
    UpdateVersionModel version = co_await std::move(call);
    co_return version;
}

QCoro::Task<std::variant<NodeModel, AuthUserError>> ApiService::fetchAuthUser() {
    try {
        const Json body = co_await HttpClient::instance().get(kAuthUserPath);
        if (retIsOne(body))
            co_return NodeModel::fromJson(payload(body, Json::value_t::object));

        QString message = QStringLiteral("认证失败");
        int code = 0;
        if (body.is_object()) {
            if (auto msg = body.find("msg"); msg != body.end() && !msg->is_null()) {
                if (!msg->is_string())
                    throw JsonTypeError("\"msg\" is not text");
                message = OutsideText::shown(msg->get_ref<const std::string &>());
            }
            if (auto ret = body.find("ret"); ret != body.end() && !ret->is_null()) {
                if (!ret->is_number_integer())
                    throw JsonTypeError("\"ret\" is not an integer");
                code = ret->get<int>();
            }
        }
        AppLogger::getInstance().errorLog(
            QStringLiteral("用户认证失败: 错误码 %1 - %2").arg(code).arg(message), LogType::app);
        co_return AuthUserError{message, code};
    } catch (...) {
        const auto failure = std::current_exception();
        logFailure(QStringLiteral("获取用户认证信息失败"), failure);
        co_return AuthUserError{QStringLiteral("获取用户认证信息失败: ") + errorText(failure), -1};
    }
}

QCoro::Task<bool> ApiService::isLoggedIn() {
    const auto token = co_await prefs().getString(SharedPreferencesUtil::kToken);
    co_return token && !token->isEmpty();
}

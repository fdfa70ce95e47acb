#include "network/HttpClient.h"

#include "foundation/AppLogger.h"
#include "foundation/Clock.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"
#include "foundation/OutsideText.h"
#include "models/JsonTypeError.h"
#include "models/LoginModel.h"
#include "network/ErrorHandlerService.h"
#include "network/HttpException.h"
#include "network/TransportException.h"
#include "settings/SharedPreferencesUtil.h"

#include <QScopeGuard>

#include <algorithm>

#ifndef RUVENA_SERVICE_SERVERS
#define RUVENA_SERVICE_SERVERS ""
#endif
#ifndef RUVENA_SERVICE_CA_FILE
#define RUVENA_SERVICE_CA_FILE ""
#endif

namespace {

const QString kLoginPath = QStringLiteral("/api/client/v3/login");

void logInfo(const QString &message) {
    AppLogger::getInstance().infoLog(message, LogType::http);
}
void logWarning(const QString &message) {
    AppLogger::getInstance().warningLog(message, LogType::http);
}
void logError(const QString &message, std::optional<QString> error = std::nullopt) {
    AppLogger::getInstance().errorLog(message, LogType::http, std::move(error));
}

SharedPreferencesUtil &prefs() {
    return SharedPreferencesUtil::instance();
}

} // namespace

struct HttpClient::RequestBudget {
    int retries = 0;
    bool relogged = false;
    bool failover = true;
};

HttpClient &HttpClient::instance() {
    static HttpClient client;
    return client;
}

HttpClient::HttpClient() {
    QList<QSslCertificate> localAuthorities;
    if (const QString caFile = QStringLiteral(RUVENA_SERVICE_CA_FILE); !caFile.isEmpty())
        localAuthorities = QSslCertificate::fromPath(caFile);
    configure(builtInServers(), {}, localAuthorities);
}

QStringList HttpClient::builtInServers() {
    const QString configured = QStringLiteral(RUVENA_SERVICE_SERVERS);
    if (!configured.isEmpty())
        return configured.split(QLatin1Char(','), Qt::SkipEmptyParts);
    return {
        QStringLiteral("https://api.tarnel.net"),     QStringLiteral("https://api2.tarnel.net"),
        QStringLiteral("http://203.0.113.18:8383"),   QStringLiteral("http://198.51.100.27:8383"),
        QStringLiteral("https://gw1.tarnelcdn.com"),  QStringLiteral("https://gw2.tarnelcdn.com"),
        QStringLiteral("https://gw3.tarnelcdn.com"),  QStringLiteral("https://api3.tarnel.net"),
    };
}

void HttpClient::resetForTests(QStringList servers, HttpClientTiming timing, QList<QSslCertificate> trusted) {
    configure(std::move(servers), timing, std::move(trusted));
}

void HttpClient::configure(QStringList servers, HttpClientTiming timing, QList<QSslCertificate> trusted) {
    _servers = std::move(servers);
    _timing = timing;
    _transport = std::make_unique<HttpTransport>(_timing.timeouts);
    _transport->addTrustedCertificates(trusted);
    _currentUrlIndex = 0;
    _baseUrl = QUrl(_servers.value(0));
    _isRelogging = false;
    _initialized = false;
    onAuthFailed = nullptr;
}

QCoro::Task<void> HttpClient::init() {
    if (_initialized)
        co_return;
    co_await prefs().init();
    const auto saved = co_await prefs().getInt(SharedPreferencesUtil::kCurrentApiUrlIndex,
                                               SharedPreferencesUtil::OnWrongType::readAsAbsent);
    if (saved && *saved >= 0 && *saved < _servers.size()) {
        _currentUrlIndex = static_cast<int>(*saved);
        updateBaseUrl(QUrl(_servers.at(_currentUrlIndex)));
        logInfo(QStringLiteral("使用保存的 API 服务器: ") + _servers.at(_currentUrlIndex));
    } else {
        _currentUrlIndex = 0;
        updateBaseUrl(QUrl(_servers.value(0)));
        logInfo(QStringLiteral("使用默认 API 服务器: ") + _servers.value(0));
    }
    _initialized = true;
}

void HttpClient::updateBaseUrl(const QUrl &url) {
    _baseUrl = url;
    logInfo(QStringLiteral("API 服务器已更新为: ") + url.toString());
}

// Arguments of awaited calls are named locals, and awaited results are tested only once stored:
// GCC 12 miscompiles temporaries and conditions inside co_await expressions.
QCoro::Task<nlohmann::ordered_json> HttpClient::get(QString path, QList<QPair<QString, QString>> query,
                                                    HttpRequestOptions options) {
    HttpRequest request{QByteArrayLiteral("GET"), std::move(path), std::move(query), std::nullopt, {}, options.boundMs};
    if (!options.failover && options.everyServerWithinMs) {
        HttpResponse answer = co_await askEachServer(std::move(request), *options.everyServerWithinMs);
        co_return handleResponse(std::move(answer));
    }
    auto budget = std::make_shared<RequestBudget>();
    budget->failover = options.failover;
    HttpResponse response = co_await fetch(std::move(request), std::move(budget));
    co_return handleResponse(std::move(response));
}

QCoro::Task<nlohmann::ordered_json> HttpClient::post(QString path, std::optional<nlohmann::ordered_json> data) {
    HttpRequest request{QByteArrayLiteral("POST"), std::move(path), {}, std::move(data), {}, std::nullopt};
    auto budget = std::make_shared<RequestBudget>();
    HttpResponse response = co_await fetch(std::move(request), std::move(budget));
    co_return handleResponse(std::move(response));
}

QCoro::Task<HttpResponse> HttpClient::fetch(HttpRequest request, std::shared_ptr<RequestBudget> budget) {
    co_await addAuthorization(request);
    std::optional<TransportException> failure;
    try {
        HttpResponse response = co_await _transport->send(_baseUrl, request);
        rememberServer();
        co_return response;
    } catch (const TransportException &e) {
        failure = e;
    }
    co_return co_await recover(std::move(request), std::move(budget), std::move(*failure));
}

QCoro::Task<HttpResponse> HttpClient::askEachServer(HttpRequest request, qint64 withinMs) {
    co_await addAuthorization(request);
    Clock &clock = Clock::instance();
    const qint64 deadline = clock.monotonicMs() + withinMs;
    const std::optional<qint64> attemptMs = request.boundMs;
    const int count = static_cast<int>(_servers.size());
    // The current server stays what it is: this quiet look moves no other request.
    const int first = _currentUrlIndex;
    std::optional<TransportException> firstFailure;
    for (int i = 0; i < count; ++i) {
        const qint64 remaining = deadline - clock.monotonicMs();
        if (remaining <= 0)
            break;
        request.boundMs = attemptMs ? std::min(*attemptMs, remaining) : remaining;
        const QString server = _servers.at((first + i) % count);
        std::optional<TransportException> failure;
        try {
            HttpResponse response = co_await _transport->send(QUrl(server), request);
            co_return response;
        } catch (const TransportException &e) {
            failure = e;
        }
        const HttpException error = HttpException::fromTransportException(*failure);
        logError(QStringLiteral("请求错误: ") + error.message() + QStringLiteral(" (") + server + QLatin1Char(')'));
        if (!firstFailure)
            firstFailure = failure;
        // A server that answered speaks for the service; only a server that did not is passed over.
        if (!isNetworkFailure(error.type()))
            throw *failure;
    }
    if (firstFailure)
        throw *firstFailure;
    throw TransportException(TransportException::Kind::connectTimeout, QStringLiteral("连接超时"));
}

QCoro::Task<void> HttpClient::addAuthorization(HttpRequest &request) {
    // A replay carries the header of its first attempt; the token may have changed since.
    request.headers.removeIf([](const auto &header) { return header.first == "Authorization"; });
    const auto token = co_await prefs().getString(SharedPreferencesUtil::kToken);
    if (token && !token->isEmpty()) {
        request.headers.append({QByteArrayLiteral("Authorization"), "Bearer " + token->toUtf8()});
        // The token is a credential: only its length goes to the log.
        logInfo(QStringLiteral("添加 Authorization 头: Bearer [已隐藏，长度 %1]").arg(token->size()));
    } else if (isPublicPath(request.path)) {
        AppLogger::getInstance().debugLog(QStringLiteral("公开API请求，无需token: ") + request.path, LogType::http);
    } else {
        logWarning(QStringLiteral("未找到 token，请求将不包含 Authorization 头"));
    }
}

void HttpClient::rememberServer() {
    const int index = _currentUrlIndex;
    startDetached(QStringLiteral("保存当前 API 服务器"), [index]() -> QCoro::Task<void> {
        co_await prefs().setInt(SharedPreferencesUtil::kCurrentApiUrlIndex, index);
    });
}

QCoro::Task<HttpResponse> HttpClient::recover(HttpRequest request, std::shared_ptr<RequestBudget> budget,
                                              TransportException failure) {
    const HttpException error = HttpException::fromTransportException(failure);
    if (!budget->failover) {
        logError(QStringLiteral("请求错误: ") + error.message());
        throw failure;
    }
    if (error.type() == HttpErrorType::unauthorized) {
        if (_isRelogging) {
            logWarning(QStringLiteral("已经在进行重新登录，忽略此次 401 错误"));
            throw failure;
        }
        // A refused sign-in must not be answered by signing in again with old credentials, and
        // a service that keeps refusing a renewed token must not loop.
        if (budget->relogged || isSignInPath(request.path)) {
            logError(QStringLiteral("请求错误: ") + error.message());
            throw failure;
        }
        budget->relogged = true;
        logInfo(QStringLiteral("尝试重新登录..."));
        const bool relogged = co_await relogin();
        if (relogged) {
            logInfo(QStringLiteral("重新登录成功"));
            std::optional<HttpResponse> replayed;
            try {
                replayed = co_await replay(request, budget);
            } catch (...) {
                logError(QStringLiteral("重新登录后重试请求失败: ") + errorText(std::current_exception()));
            }
            if (replayed)
                co_return std::move(*replayed);
            throw failure;
        }
        logWarning(QStringLiteral("重新登录失败，请手动登录"));
        if (onAuthFailed)
            onAuthFailed();
        co_await prefs().remove(SharedPreferencesUtil::kToken);
        throw failure;
    }
    if (isNetworkFailure(error.type())) {
        if (budget->retries >= kMaxRetries) {
            logWarning(QStringLiteral("已达到最大重试次数"));
            ErrorHandlerService::instance().handleHttpError(error);
            throw failure;
        }
        ++budget->retries;
        logInfo(QStringLiteral("正在重试请求... (%1/%2)").arg(budget->retries).arg(kMaxRetries));
        std::optional<HttpResponse> replayed;
        try {
            if (isSslRelatedError(failure)) {
                logWarning(QStringLiteral("检测到SSL证书验证失败，优先切换到HTTP服务器"));
                co_await switchToHttpServer();
            } else {
                logInfo(QStringLiteral("正在切换服务器..."));
                co_await switchToNextServer();
            }
            logInfo(QStringLiteral("当前API服务器: ") + _baseUrl.toString());
            co_await Clock::instance().sleep(_timing.retryPauseMs);
            replayed = co_await replay(request, budget);
        } catch (...) {
            logError(QStringLiteral("切换服务器后重试失败: ") + errorText(std::current_exception()));
        }
        if (replayed)
            co_return std::move(*replayed);
        throw failure;
    }
    logError(QStringLiteral("请求错误: ") + error.message());
    throw failure;
}

QCoro::Task<HttpResponse> HttpClient::replay(HttpRequest request, std::shared_ptr<RequestBudget> budget) {
    logInfo(QStringLiteral("尝试重新发送请求: ") + request.path);
    co_return co_await fetch(std::move(request), std::move(budget));
}

QCoro::Task<bool> HttpClient::switchToNextServer() {
    _currentUrlIndex = (_currentUrlIndex + 1) % static_cast<int>(_servers.size());
    const QString url = _servers.at(_currentUrlIndex);
    updateBaseUrl(QUrl(url));
    co_await prefs().setInt(SharedPreferencesUtil::kCurrentApiUrlIndex, _currentUrlIndex);
    logInfo(QStringLiteral("切换到下一个 API 服务器: ") + url);
    co_return true;
}

QCoro::Task<bool> HttpClient::switchToHttpServer() {
    const int count = static_cast<int>(_servers.size());
    for (int i = 0; i < count; ++i) {
        const int index = (_currentUrlIndex + 1 + i) % count;
        if (!_servers.at(index).startsWith(QStringLiteral("http://")))
            continue;
        _currentUrlIndex = index;
        updateBaseUrl(QUrl(_servers.at(index)));
        co_await prefs().setInt(SharedPreferencesUtil::kCurrentApiUrlIndex, index);
        logInfo(QStringLiteral("切换到HTTP服务器: ") + _servers.at(index));
        co_return true;
    }
    co_return co_await switchToNextServer();
}

QCoro::Task<bool> HttpClient::relogin() {
    _isRelogging = true;
    auto done = qScopeGuard([this] { _isRelogging = false; });
    try {
        const auto email = co_await prefs().getString(SharedPreferencesUtil::kUserEmail);
        const auto password = co_await prefs().getString(SharedPreferencesUtil::kUserPassword);
        if (!email || !password) {
            logWarning(QStringLiteral("无法重新登录：未保存的用户凭据"));
            co_return false;
        }
        logInfo(QStringLiteral("尝试重新登录..."));
        const int attempts = static_cast<int>(_servers.size());
        for (int attempt = 0; attempt < attempts; ++attempt) {
            std::optional<QString> token;
            std::optional<QString> postFailure;
            try {
                // Straight to the transport: a re-login is neither retried nor renewed itself.
                HttpRequest login{QByteArrayLiteral("POST"), kLoginPath, {},
                                  nlohmann::ordered_json{{"email", email->toStdString()},
                                                         {"password", password->toStdString()}},
                                  {}, std::nullopt};
                const HttpResponse response = co_await _transport->send(_baseUrl, std::move(login));
                // The same reading of the answer as a sign-in, whatever shape the service chose.
                if (response.statusCode == 200 && response.body.is_object())
                    token = LoginModel::fromJson(response.body).token;
            } catch (const TransportException &e) {
                postFailure = e.message();
            } catch (const JsonTypeError &) {
                token.reset();
            }
            if (token && !token->isEmpty()) {
                co_await prefs().setString(SharedPreferencesUtil::kToken, *token);
                logInfo(QStringLiteral("重新登录成功，token 已更新"));
                co_return true;
            }
            if (postFailure)
                logError(QStringLiteral("当前服务器重新登录失败"), postFailure);
            else
                logWarning(QStringLiteral("当前服务器重新登录失败：无效的响应"));
            if (attempt + 1 < attempts) {
                co_await switchToNextServer();
                logInfo(QStringLiteral("尝试使用下一个服务器重新登录"));
            }
        }
        logWarning(QStringLiteral("所有服务器重新登录尝试均失败"));
        co_return false;
    } catch (...) {
        logError(QStringLiteral("重新登录过程中发生错误"), errorText(std::current_exception()));
        co_return false;
    }
}

nlohmann::ordered_json HttpClient::handleResponse(HttpResponse response) {
    const int status = response.statusCode;
    if (status < 200 || status >= 300) {
        throw HttpException(QStringLiteral("HTTP错误: %1 %2").arg(status).arg(response.statusMessage),
                            HttpErrorType::unknown, status);
    }
    const auto &body = response.body;
    // The body is handed on, not copied: a node list's tree is the largest thing a sign-in holds.
    if (!body.is_object() || !body.contains("ret"))
        return std::move(response.body);
    const auto &ret = body["ret"];
    if (ret == 0) {
        const auto msg = body.find("msg");
        const QString message = msg != body.end() && msg->is_string() ? OutsideText::shown(msg->get_ref<const std::string &>())
                                                                       : QStringLiteral("请求失败");
        HttpException refusal = HttpException::fromApiResponseError(message);
        logError(QStringLiteral("API 业务错误: ") + refusal.message());
        throw refusal;
    }
    if (ret != 1)
        logWarning(QStringLiteral("未预期的ret值: ") + OutsideText::shown(ret.dump()));
    return std::move(response.body);
}

bool HttpClient::isSslRelatedError(const TransportException &failure) {
    using Kind = TransportException::Kind;
    if (failure.kind() != Kind::connectionError && failure.kind() != Kind::unknown)
        return false;
    if (failure.isTlsError())
        return true;
    const QString message = failure.message().toLower();
    const QString underlying = failure.underlyingError().toLower();
    for (const char *marker : {"certificate_verify_failed", "handshakeexception", "tlsexception", "certificate"}) {
        const QString m = QString::fromLatin1(marker);
        if (message.contains(m) || underlying.contains(m))
            return true;
    }
    return false;
}

bool HttpClient::isNetworkFailure(HttpErrorType type) {
    switch (type) {
    case HttpErrorType::serverError:
    case HttpErrorType::connectionError:
    case HttpErrorType::timeout:
    case HttpErrorType::noInternetConnection:
        return true;
    default:
        return false;
    }
}

bool HttpClient::isSignInPath(const QString &path) {
    for (const char *p : {"/api/client/v3/login", "/api/client/v2/register", "/api/client/v3/logout"}) {
        if (path.contains(QLatin1String(p)))
            return true;
    }
    return false;
}

bool HttpClient::isPublicPath(const QString &path) {
    for (const char *p : {"/api/client/v3/version", "/api/client/v3/login", "/api/client/v2/register",
                          "/api/client/v3/forgot-password", "/api/client/v3/reset-password"}) {
        if (path.contains(QLatin1String(p)))
            return true;
    }
    return false;
}

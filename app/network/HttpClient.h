#pragma once

#include "network/HttpTransport.h"

#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class HttpException;
class TransportException;
enum class HttpErrorType;

// How one request may be sent.
struct HttpRequestOptions {
    // False: a quiet request, whose failure goes straight to the caller: no replay after a pause,
    // no re-login, no network-error dialog, and the current server stays. For requests the user
    // does not wait on and should not hear about. Alone it makes one attempt on the current server.
    bool failover = true;
    // A bound on each attempt, connecting and answer together.
    std::optional<qint64> boundMs;
    // With failover off: a network failure moves the request on to the next server in the
    // failover order, each server asked at most once, until one answers or this long has passed
    // since the first attempt (the last attempt is cut short to end by then).
    std::optional<qint64> everyServerWithinMs;
};

struct HttpClientTiming {
    HttpTimeouts timeouts{};
    qint64 retryPauseMs = 1000;
};

// The one client of the service's HTTP API. It sends JSON requests to one of the built-in
// servers, adds the saved bearer token, unwraps the {"ret", "msg", "data"} envelope, and hides
// failures of single servers: a network failure is replayed on the next server (at most three
// times per request, 1 s apart; a TLS failure moves to a plain-HTTP server), and an expired
// sign-in is renewed once with the saved credentials before the request is replayed. When a
// request has used up its retries, the network-error dialog is triggered. A request may ask for
// one bounded attempt instead (HttpRequestOptions).
//
// Failures reach the caller as TransportException (network trouble, statuses outside 200-299)
// or HttpException (the service refused: "ret" 0).
class HttpClient {
public:
    static constexpr int kMaxRetries = 3;

    static HttpClient &instance();

    // Restores the server saved in the preferences (or the default one). Later calls return at once.
    QCoro::Task<void> init();
    void updateBaseUrl(const QUrl &url);

    // The decoded body of a successful answer (for an envelope with "ret" 1 or without "ret":
    // the whole body).
    QCoro::Task<nlohmann::ordered_json> get(QString path, QList<QPair<QString, QString>> query = {},
                                            HttpRequestOptions options = {});
    QCoro::Task<nlohmann::ordered_json> post(QString path, std::optional<nlohmann::ordered_json> data = std::nullopt);

    // Run when an automatic re-login fails.
    std::function<void()> onAuthFailed;

    int currentUrlIndex() const { return _currentUrlIndex; }
    QUrl baseUrl() const { return _baseUrl; }
    bool isRelogging() const { return _isRelogging; }
    bool isInitialized() const { return _initialized; }
    const QStringList &servers() const { return _servers; }

    // The servers the client ships with, in their fixed order (a build option can replace them
    // for the local run).
    static QStringList builtInServers();

    // Checks an answer's envelope: hands on the body, or throws HttpException for "ret" 0 and for
    // a status outside 200-299.
    static nlohmann::ordered_json handleResponse(HttpResponse response);

    // Test seams: a fresh client on the given servers, timing and extra trusted authorities.
    void resetForTests(QStringList servers, HttpClientTiming timing = {}, QList<QSslCertificate> trusted = {});

private:
    struct RequestBudget;

    HttpClient();
    HttpClient(const HttpClient &) = delete;
    void configure(QStringList servers, HttpClientTiming timing, QList<QSslCertificate> trusted);
    HttpClient &operator=(const HttpClient &) = delete;

    QCoro::Task<HttpResponse> fetch(HttpRequest request, std::shared_ptr<RequestBudget> budget);
    QCoro::Task<HttpResponse> askEachServer(HttpRequest request, qint64 withinMs);
    QCoro::Task<void> addAuthorization(HttpRequest &request);
    void rememberServer();
    QCoro::Task<HttpResponse> recover(HttpRequest request, std::shared_ptr<RequestBudget> budget,
                                      TransportException failure);
    QCoro::Task<HttpResponse> replay(HttpRequest request, std::shared_ptr<RequestBudget> budget);
    QCoro::Task<bool> switchToNextServer();
    QCoro::Task<bool> switchToHttpServer();
    QCoro::Task<bool> relogin();

    static bool isSslRelatedError(const TransportException &failure);
    // A failure another server may not share: the ones a request is replayed on another server for.
    static bool isNetworkFailure(HttpErrorType type);
    static bool isSignInPath(const QString &path);
    static bool isPublicPath(const QString &path);

    QStringList _servers;
    HttpClientTiming _timing;
    std::unique_ptr<HttpTransport> _transport;
    QUrl _baseUrl;
    int _currentUrlIndex = 0;
    bool _isRelogging = false;
    bool _initialized = false;
};

#pragma once

#include "models/BoundedJson.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QNetworkAccessManager;

struct HttpRequest {
    QByteArray method;                         // "GET", "POST"
    QString path;                              // appended to the server's base URL; may hold a query
    QList<QPair<QString, QString>> query;      // added to the path's own query
    std::optional<nlohmann::ordered_json> body;  // sent as JSON
    QList<QPair<QByteArray, QByteArray>> headers;
    // A bound on the whole exchange, connecting and answer together, on top of the time-outs.
    std::optional<qint64> boundMs;
};

struct HttpResponse {
    int statusCode = 0;
    QString statusMessage;
    // The decoded JSON body; a body that is not JSON, or not within JsonBounds, arrives as its
    // text, an empty one as null.
    nlohmann::ordered_json body;
};

struct HttpTimeouts {
    // Connecting and the TLS handshake (for plain HTTP: until the first byte of the answer).
    qint64 connectMs = 5000;
    // Silence while waiting for the answer; every arriving piece restarts it.
    qint64 receiveMs = 3000;
    // The whole attempt, however its answer trickles in: connecting, sending and receiving each
    // given its full time-out in turn (5 s + 3 s + 3 s). An answer that needs longer is treated
    // as none, and the request moves on to the next server.
    qint64 attemptMs = 11000;
};

// JSON requests over one long-lived QNetworkAccessManager, bounded by time-outs on the
// client's clock and the answer by its length while it arrives. Certificates are verified; the
// only way to trust more authorities is addTrustedCertificates. Every failure is thrown as
// TransportException, including answers with a status outside 200-299 and answers too long.
class HttpTransport {
public:
    // The longest answer read: no JSON beyond the decoder's bound is decoded, so no more of it is
    // taken in. Longer answers are refused by their declared length or as soon as they pass it.
    static constexpr qint64 kMaxBodyBytes = qint64(JsonBounds{}.maxBytes);

    explicit HttpTransport(HttpTimeouts timeouts = {});
    ~HttpTransport();

    QCoro::Task<HttpResponse> send(QUrl baseUrl, HttpRequest request);

    void addTrustedCertificates(const QList<QSslCertificate> &certificates);
    HttpTimeouts timeouts() const { return _timeouts; }

    static QUrl resolve(const QUrl &baseUrl, const HttpRequest &request);

private:
    QNetworkAccessManager &manager();

    HttpTimeouts _timeouts;
    std::unique_ptr<QNetworkAccessManager> _manager;
    QList<QSslCertificate> _extraAuthorities;
};

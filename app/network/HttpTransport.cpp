#include "network/HttpTransport.h"

#include "foundation/Clock.h"
#include "models/BoundedJson.h"
#include "network/TransportException.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrlQuery>

#include <algorithm>

#include <qcoro/qcoronetworkreply.h>

namespace {

// Why the client ended an exchange itself.
enum class GaveUp { no, connecting, receiving, tooLong };

// How far the network thread is asked to read ahead of the answer taken in here.
constexpr qint64 kReadChunkBytes = 256 * 1024;

TransportException classify(QNetworkReply &reply, GaveUp gaveUp, const QStringList &tlsErrors,
                            QByteArray body) {
    using Kind = TransportException::Kind;
    const QString text = reply.errorString();
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);

    if (gaveUp == GaveUp::connecting)
        return TransportException(Kind::connectTimeout, QStringLiteral("连接超时"));
    if (gaveUp == GaveUp::receiving)
        return TransportException(Kind::receiveTimeout, QStringLiteral("接收超时"));
    // Whatever its status: a server that sends this much is not answering the client.
    if (gaveUp == GaveUp::tooLong)
        return TransportException(Kind::oversizedAnswer, QStringLiteral("服务器响应过长"));
    // A success status with a failed transfer (a dropped connection) is a connection failure,
    // not an answer.
    if (const int code = status.toInt(); status.isValid() && (code < 200 || code >= 300)) {
        TransportException failure(Kind::badResponse, text);
        failure.withResponse(code, reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString(),
                             std::move(body));
        return failure;
    }
    switch (reply.error()) {
    case QNetworkReply::OperationCanceledError:
        return TransportException(Kind::cancel, text);
    case QNetworkReply::TimeoutError:
        return TransportException(Kind::connectTimeout, text);
    case QNetworkReply::SslHandshakeFailedError:
        return std::move(TransportException(Kind::connectionError, text, tlsErrors.join(QStringLiteral("; ")))
                             .withTlsError());
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
        return std::move(TransportException(Kind::connectionError, text, text).withSocketError());
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return std::move(TransportException(Kind::unknown, text, text).withSocketError());
    default:
        return TransportException(Kind::unknown, text);
    }
}

nlohmann::ordered_json decodeBody(const QByteArray &data) {
    if (data.isEmpty())
        return nullptr;
    // A body beyond the decoder's bounds reads like any other that is not JSON: its callers refuse
    // it as a bad answer instead of the tree crashing or freezing the window on its way to them.
    auto body = tryDecodeJson(std::string_view(data.constData(), std::size_t(data.size())));
    if (!body)
        return QString::fromUtf8(data).toStdString();
    return std::move(*body);
}

} // namespace

HttpTransport::HttpTransport(HttpTimeouts timeouts) : _timeouts(timeouts) {}

HttpTransport::~HttpTransport() = default;

QNetworkAccessManager &HttpTransport::manager() {
    if (!_manager)
        _manager = std::make_unique<QNetworkAccessManager>();
    return *_manager;
}

void HttpTransport::addTrustedCertificates(const QList<QSslCertificate> &certificates) {
    _extraAuthorities += certificates;
}

QUrl HttpTransport::resolve(const QUrl &baseUrl, const HttpRequest &request) {
    QString base = baseUrl.toString();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QUrl url(base + request.path);
    if (!request.query.isEmpty()) {
        QUrlQuery query(url);
        for (const auto &[key, value] : request.query)
            query.addQueryItem(key, value);
        url.setQuery(query);
    }
    return url;
}

QCoro::Task<HttpResponse> HttpTransport::send(QUrl baseUrl, HttpRequest request) {
    QNetworkRequest networkRequest(resolve(baseUrl, request));
    networkRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    networkRequest.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    if (!_extraAuthorities.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(_extraAuthorities);
        networkRequest.setSslConfiguration(tls);
    }
    const QByteArray payload = request.body ? QByteArray::fromStdString(request.body->dump()) : QByteArray();

    QPointer<QNetworkReply> reply = manager().sendCustomRequest(networkRequest, request.method, payload);
    // Asks the network thread to read no further ahead than this. Qt starts a request with a body
    // a loop turn later and tells the network thread of the size only once it has started, so it
    // is set then; a size set before is lost.
    QMetaObject::invokeMethod(
        reply, [reply] { reply->setReadBufferSize(kReadChunkBytes); }, Qt::QueuedConnection);

    // Every connection below dies with this guard, before the frame's locals they touch.
    QObject guard;
    GaveUp gaveUp = GaveUp::no;
    QStringList tlsErrors;
    QByteArray body;
    Clock &clock = Clock::instance();
    // The abort is posted: it finishes the reply, and this coroutine must not resume (and drop
    // the timer) inside the timer's own callback.
    auto giveUp = [&](GaveUp why) {
        if (gaveUp != GaveUp::no)
            return;
        gaveUp = why;
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    };
    std::unique_ptr<ClockTimer> timer =
        clock.schedule(_timeouts.connectMs, false, [&] { giveUp(GaveUp::connecting); });
    const qint64 receiveMs = _timeouts.receiveMs;
    bool connected = false;
    auto awaitAnswer = [&] {
        connected = true;
        timer = clock.schedule(receiveMs, false, [&] { giveUp(GaveUp::receiving); });
    };
    // The idle bounds above restart with every piece; this one does not, so an answer that
    // trickles in ends like one that never comes.
    const qint64 boundMs = request.boundMs ? std::min(*request.boundMs, _timeouts.attemptMs) : _timeouts.attemptMs;
    std::unique_ptr<ClockTimer> bound = clock.schedule(
        boundMs, false, [&] { giveUp(connected ? GaveUp::receiving : GaveUp::connecting); });
    // Qt reports no moment between connecting and waiting for plain HTTP, so there the connect
    // bound also covers the wait for the first byte; over TLS the handshake marks the connection.
    QObject::connect(reply, &QNetworkReply::encrypted, &guard, awaitAnswer);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &guard, awaitAnswer);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &guard, awaitAnswer);
    QObject::connect(reply, &QNetworkReply::sslErrors, &guard, [&](const QList<QSslError> &errors) {
        for (const auto &error : errors)
            tlsErrors << error.errorString();
    });
    // The length is looked at while the answer arrives, not once it is all there: a longer one is
    // refused by what its headers announce, or as soon as it has passed the bound.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &guard, [&] {
        bool known = false;
        const qlonglong announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && announced > kMaxBodyBytes)
            giveUp(GaveUp::tooLong);
    });
    // What has arrived, up to one byte past the bound. Asked for more than has arrived, the
    // reply would make room for all of it first: 8 MiB for every answer, however short.
    const auto readArrived = [&] {
        body += reply->read(std::min<qint64>(reply->bytesAvailable(), kMaxBodyBytes + 1 - body.size()));
    };
    QObject::connect(reply, &QNetworkReply::readyRead, &guard, [&] {
        if (gaveUp != GaveUp::no)
            return;
        readArrived();
        if (body.size() > kMaxBodyBytes)
            giveUp(GaveUp::tooLong);
    });

    co_await reply.get();
    timer.reset();
    bound.reset();
    if (!reply)
        throw TransportException(TransportException::Kind::cancel, QStringLiteral("请求已取消"));
    reply->deleteLater();
    if (gaveUp == GaveUp::no) {
        readArrived();
        if (body.size() > kMaxBodyBytes)
            gaveUp = GaveUp::tooLong;
    }

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool statusOk = status.isValid() && status.toInt() >= 200 && status.toInt() < 300;
    if (gaveUp != GaveUp::no || reply->error() != QNetworkReply::NoError || !statusOk)
        throw classify(*reply, gaveUp, tlsErrors, std::move(body));

    HttpResponse response;
    response.statusCode = status.toInt();
    response.statusMessage = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    response.body = decodeBody(body);
    co_return response;
}

#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

// A failure of the HTTP transport itself: no answer, a time-out, a refused TLS handshake, an
// answer whose status lies outside 200-299, or one too long to be read. This is what API callers receive for network
// trouble; HttpException::fromTransportException classifies it for retries and logging.
class TransportException : public std::exception {
public:
    enum class Kind {
        connectTimeout,
        sendTimeout,
        receiveTimeout,
        badResponse,      // an answer with a status outside 200-299
        oversizedAnswer,  // an answer longer than the client reads, refused unread
        cancel,
        connectionError,  // the server could not be reached or dropped the connection
        badCertificate,
        unknown,
    };

    TransportException(Kind kind, QString message, QString underlyingError = {});

    Kind kind() const { return _kind; }
    QString message() const { return _message; }
    // The lower layer's own description (socket or TLS error), empty when there is none.
    QString underlyingError() const { return _underlyingError; }
    // The failure came from the TLS layer (handshake, certificate).
    bool isTlsError() const { return _tlsError; }
    // The failure came from the socket layer (no route, network down).
    bool isSocketError() const { return _socketError; }
    std::optional<int> statusCode() const { return _statusCode; }
    QString statusMessage() const { return _statusMessage; }
    QByteArray responseBody() const { return _responseBody; }

    TransportException &withTlsError();
    TransportException &withSocketError();
    TransportException &withResponse(int statusCode, QString statusMessage, QByteArray body);

    const char *what() const noexcept override { return _what.constData(); }

private:
    Kind _kind;
    QString _message;
    QString _underlyingError;
    bool _tlsError = false;
    bool _socketError = false;
    std::optional<int> _statusCode;
    QString _statusMessage;
    QByteArray _responseBody;
    QByteArray _what;
};

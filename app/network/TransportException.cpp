#include "network/TransportException.h"

TransportException::TransportException(Kind kind, QString message, QString underlyingError)
    : _kind(kind), _message(std::move(message)), _underlyingError(std::move(underlyingError)),
      _what(_message.toUtf8()) {}

TransportException &TransportException::withTlsError() {
    _tlsError = true;
    return *this;
}

TransportException &TransportException::withSocketError() {
    _socketError = true;
    return *this;
}

TransportException &TransportException::withResponse(int statusCode, QString statusMessage, QByteArray body) {
    _statusCode = statusCode;
    _statusMessage = std::move(statusMessage);
    _responseBody = std::move(body);
    return *this;
}

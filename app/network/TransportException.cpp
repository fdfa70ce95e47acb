#include "network/TransportException.h"

#include "foundation/OutsideText.h"

// The network layer's texts quote the server (a reason phrase in "server replied: …"), and they
// are logged and may be shown: each is cut here, where it enters the client.
TransportException::TransportException(Kind kind, QString message, QString underlyingError)
    : _kind(kind), _message(OutsideText::shown(message)), _underlyingError(OutsideText::shown(underlyingError)),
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
    _statusMessage = OutsideText::shown(statusMessage);
    _responseBody = std::move(body);
    return *this;
}

#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

class TransportException;

enum class HttpErrorType {
    unauthorized,
    notFound,
    serverError,
    connectionError,
    timeout,
    cancelled,
    apiResponseError,
    noInternetConnection,
    badRequest,
    forbidden,
    unknown,
};

// The failure of the API layer: a refusal by the service ("ret" 0) or an unexpected status.
// Transport failures are classified into one for retries, re-login and logging, but the
// transport's own failure is what travels on to the caller. Its text is its message.
class HttpException : public std::exception {
public:
    HttpException(QString message, HttpErrorType type, std::optional<int> statusCode = std::nullopt);

    static HttpException fromApiResponseError(const QString &message);
    static HttpException fromTransportException(const TransportException &failure);

    QString message() const { return _message; }
    HttpErrorType type() const { return _type; }
    std::optional<int> statusCode() const { return _statusCode; }
    QString toString() const { return _message; }

    const char *what() const noexcept override { return _what.constData(); }

private:
    QString _message;
    HttpErrorType _type;
    std::optional<int> _statusCode;
    QByteArray _what;
};

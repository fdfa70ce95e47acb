#include "network/HttpException.h"

#include "foundation/OutsideText.h"
#include "network/TransportException.h"

// The message often carries the service's own words (its refusal, a reason phrase quoted by the
// transport), and every caller shows or logs it: it is cut once, here.
HttpException::HttpException(QString message, HttpErrorType type, std::optional<int> statusCode)
    : _message(OutsideText::shown(message)), _type(type), _statusCode(statusCode), _what(_message.toUtf8()) {}

HttpException HttpException::fromApiResponseError(const QString &message) {
    return HttpException(message, HttpErrorType::apiResponseError);
}

HttpException HttpException::fromTransportException(const TransportException &failure) {
    using Kind = TransportException::Kind;
    const auto status = failure.statusCode();
    const QString ownMessage =
        failure.message().isEmpty() ? QStringLiteral("未知错误") : failure.message();

    switch (failure.kind()) {
    case Kind::connectTimeout:
    case Kind::sendTimeout:
    case Kind::receiveTimeout:
        return HttpException(QStringLiteral("请求超时"), HttpErrorType::timeout, status);
    case Kind::badResponse: {
        const int code = status.value_or(0);
        if (code == 401)
            return HttpException(QStringLiteral("认证失败，请重新登录"), HttpErrorType::unauthorized, status);
        if (code == 404)
            return HttpException(QStringLiteral("请求的资源不存在"), HttpErrorType::notFound, status);
        if (code == 400)
            return HttpException(QStringLiteral("请求参数错误"), HttpErrorType::badRequest, status);
        if (code == 403)
            return HttpException(QStringLiteral("无权访问此资源"), HttpErrorType::forbidden, status);
        if (code >= 500)
            return HttpException(QStringLiteral("服务器错误"), HttpErrorType::serverError, status);
        return HttpException(ownMessage, HttpErrorType::unknown, status);
    }
    case Kind::cancel:
        return HttpException(QStringLiteral("请求已取消"), HttpErrorType::cancelled, status);
    case Kind::connectionError:
        return HttpException(QStringLiteral("连接服务器失败"), HttpErrorType::connectionError, status);
    case Kind::oversizedAnswer:
    case Kind::badCertificate:
    case Kind::unknown:
        break;
    }
    if (failure.isSocketError())
        return HttpException(QStringLiteral("网络连接不可用"), HttpErrorType::noInternetConnection, status);
    return HttpException(ownMessage, HttpErrorType::unknown, status);
}

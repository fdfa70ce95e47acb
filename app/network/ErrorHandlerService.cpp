#include "network/ErrorHandlerService.h"

#include "foundation/AppLogger.h"
#include "foundation/Clock.h"
#include "foundation/ErrorText.h"
#include "network/ErrorDialogPresenter.h"

#include <QCoreApplication>
#include <QMetaObject>

ErrorHandlerService &ErrorHandlerService::instance() {
    static ErrorHandlerService service;
    return service;
}

void ErrorHandlerService::handleHttpError(const std::exception &error) {
    handle(QString::fromUtf8(error.what()));
}

void ErrorHandlerService::handleHttpError(std::exception_ptr error) {
    handle(errorText(error));
}

void ErrorHandlerService::handle(const QString &errorText) {
    AppLogger &log = AppLogger::getInstance();
    log.errorLog(QStringLiteral("网络请求错误"), LogType::app, errorText);

    const qint64 now = Clock::instance().monotonicMs();
    if (_lastErrorTime && now - *_lastErrorTime <= kMinIntervalMs) {
        log.infoLog(QStringLiteral("忽略短时间内的重复错误提示"), LogType::app);
        return;
    }
    _lastErrorTime = now;

    // Shown once the current work has settled, like a dialog opened after the next frame.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this] {
            if (_presenter) {
                _presenter->showError(QStringLiteral("无法连接到服务器，请检查网络连接或稍后再试"),
                                      QStringLiteral("网络连接错误"), QStringLiteral("知道了"));
            }
        },
        Qt::QueuedConnection);
}

void ErrorHandlerService::resetForTests() {
    _lastErrorTime.reset();
    _presenter = nullptr;
}

/*
 * Logs an exception that escaped a task under the given label, taking the message from what() or a
 * fixed text for non-standard throws.
 */
#include "utils/Detached.h"

#include "core/AppLogger.h"

#include <stdexcept>

void detail::logEscapedException(const QString &what, std::exception_ptr error) {
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = QStringLiteral("未知异常");
    }
    AppLogger::getInstance().error(what + QStringLiteral(" 未处理的异常"), text);
}

#include "foundation/Detached.h"

#include "foundation/AppLogger.h"
#include "foundation/ErrorText.h"

void detail::logEscapedException(const QString &what, std::exception_ptr error) {
    AppLogger::getInstance().error(what + QStringLiteral(" 未处理的异常"), errorText(error, QStringLiteral("未知异常")));
}

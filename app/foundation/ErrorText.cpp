#include "foundation/ErrorText.h"

QString errorText(const std::exception &error) {
    return QString::fromUtf8(error.what());
}

QString errorText(std::exception_ptr error, const QString &fallback) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return errorText(e);
    } catch (...) {
        return fallback;
    }
}

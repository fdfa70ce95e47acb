#include "utils/ErrorText.h"

// Rethrows so the catch clauses can pick the text: what() read as UTF-8, otherwise fallback.
QString errorText(std::exception_ptr error, const QString &fallback) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return fallback;
    }
}

/*
 * Shows an error dialog without waiting for it, starting it as a labelled detached task; the
 * strings are captured by copy.
 */
#include "widgets/AppErrorDialogPresenter.h"

#include "foundation/Detached.h"
#include "widgets/AppDialogs.h"

void AppErrorDialogPresenter::showError(const QString &message, const QString &title, const QString &confirmText) {
    startDetached(QStringLiteral("网络错误对话框"), [message, title, confirmText]() -> QCoro::Task<void> {
        auto showing = AppDialogs::showError(message, title, confirmText);
        co_await std::move(showing);
    });
}

#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

class QWidget;

// The client's dialogs, opened without a widget over the whole window (DialogHost). Each
// completes once its dialog has closed, so a caller may co_await it or drop it:
//
//     auto asking = AppDialogs::showConfirmation(left, right, message, onLeft, onRight, title);
//     co_await asking;        // resumes on the loop turn after the dialog closed
//
// Every button is one-shot: it closes its dialog first and then runs its action; a second
// click (a double click) does nothing. A click on the barrier or Escape closes the dialog
// without an action, except for the forced update dialog, which only its button closes.
// Replacing all routes closes every dialog without an action. Without a shell (controller
// tests) nothing is shown and the task completes at once.
class AppDialogs {
public:
    static QCoro::Task<void> showError(QString message, QString title, QString confirmText = QStringLiteral("确定"),
                                       std::function<void()> onConfirm = {});

    static QCoro::Task<void> showConfirmation(QString leftText, QString rightText, QString message,
                                              std::function<void()> leftAction, std::function<void()> rightAction,
                                              QString title);

    // showConfirmation with the right button "手动重启".
    static QCoro::Task<void> showConfirmDialog(QString leftText, QString message, std::function<void()> leftAction,
                                               std::function<void()> rightAction, QString title);

    // "稍后更新" (not when forced) and "立即更新", which runs onUpdate.
    static QCoro::Task<void> showUpdateDialog(bool forced, std::function<void()> onUpdate, QString notes,
                                              QString version);

    static constexpr int kCardRadius = 16;
    static constexpr int kCardPadding = 20;
};

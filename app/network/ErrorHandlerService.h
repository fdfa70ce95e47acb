#pragma once

#include <QString>
#include <QtGlobal>

#include <exception>
#include <optional>

class ErrorDialogPresenter;

// Turns network failures that reached the user into one "网络连接错误" dialog, at most one per
// 3000 ms, so a burst of failing requests does not stack dialogs.
class ErrorHandlerService {
public:
    static constexpr qint64 kMinIntervalMs = 3000;

    static ErrorHandlerService &instance();

    // Logs the failure and, unless a dialog was let through within the last 3000 ms, queues the
    // dialog for the next turn of the event loop. Returns at once.
    void handleHttpError(const std::exception &error);
    void handleHttpError(std::exception_ptr error);

    // Where the dialog is shown; the pages set it. Without one the dialog is only logged.
    void setDialogPresenter(ErrorDialogPresenter *presenter) { _presenter = presenter; }

    void resetForTests();

private:
    ErrorHandlerService() = default;
    void handle(const QString &errorText);

    // Monotonic, so a change of the wall clock neither blocks nor repeats the dialog.
    std::optional<qint64> _lastErrorTime;
    ErrorDialogPresenter *_presenter = nullptr;
};

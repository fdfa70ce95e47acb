#pragma once

#include <QString>

// Shows the error dialog of the user interface. The pages install their implementation at
// start-up; the foundation layer only knows this interface.
class ErrorDialogPresenter {
public:
    virtual ~ErrorDialogPresenter() = default;
    virtual void showError(const QString &message, const QString &title, const QString &confirmText) = 0;
};

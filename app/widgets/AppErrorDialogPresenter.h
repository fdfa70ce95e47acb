#pragma once

#include "network/ErrorDialogPresenter.h"

// The network-error dialog of the foundation layer, shown as AppDialogs::showError.
class AppErrorDialogPresenter final : public ErrorDialogPresenter {
public:
    void showError(const QString &message, const QString &title, const QString &confirmText) override;
};

#pragma once

#include "network/ErrorDialogPresenter.h"

#include <vector>

// Stands for the pages' error dialog: records every dialog the foundation layer asks for.
class RecordingErrorDialog final : public ErrorDialogPresenter {
public:
    struct Call {
        QString message;
        QString title;
        QString confirmText;
    };

    void showError(const QString &message, const QString &title, const QString &confirmText) override {
        calls.push_back({message, title, confirmText});
    }

    std::vector<Call> calls;
};

#pragma once

#include "models/PasswordResult.h"

#include <qcoro/qcorotask.h>

#include <optional>

// How the engine asks the user for the administrator password. The window's root view
// registers its dialog here while it can show one; the engine never reaches into the pages.
class PasswordPrompt {
public:
    virtual ~PasswordPrompt() = default;

    // With useStored, answers the remembered password without showing anything when one is
    // remembered; otherwise asks in a modal dialog. Nothing when the user cancels.
    virtual QCoro::Task<std::optional<PasswordResult>> show(bool useStored) = 0;

    // The registered prompt, or nullptr while no window can show a dialog.
    static PasswordPrompt *current();
    // Registers prompt (nullptr unregisters). The caller keeps ownership and must unregister
    // before destroying it.
    static void setCurrent(PasswordPrompt *prompt);
};

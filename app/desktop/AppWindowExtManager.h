#pragma once

#include "desktop/plugins/WindowExtManager.h"

#include <functional>

// The client's listener on "window_ext": a terminate request of the host runs the callback
// that the entry point sets (shut down, then exit).
class AppWindowExtManager : public WindowExtListener {
public:
    // The first call registers the listener with windowExtManager().
    static AppWindowExtManager &getInstance();
    // A fresh, registered listener without callback.
    static void resetForTests();

    void dispose();
    void onShouldTerminate() override;

    std::function<void()> onShouldTerminateCallback;

private:
    AppWindowExtManager() = default;
};

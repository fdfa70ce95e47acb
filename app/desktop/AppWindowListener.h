#pragma once

#include "desktop/plugins/WindowManager.h"

// Turns a close of the main window into hiding it (the tray brings it back). Without a tray
// the window is minimised instead, so the Dock can always bring it back.
class AppWindowListener : public WindowListener {
public:
    void onWindowClose() override;
    void onWindowFocus() override;
    void onWindowBlur() override;
    void onWindowMaximize() override;
    void onWindowMinimize() override;
    void onWindowRestore() override;
    void onWindowResized() override;
    void onWindowMove() override;
    void onWindowEnterFullScreen() override;
    void onWindowLeaveFullScreen() override;
};

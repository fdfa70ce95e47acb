#pragma once

#include "desktop/plugins/TrayManager.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <vector>

enum class TrayEventType { exit };

struct TrayEvent {
    TrayEventType type;
};

// The menu-bar icon with its two-item menu: bring the window back, or quit. Quitting is handed
// to the callbacks that the entry point registers; the wrapper never quits on its own unless a
// callback fails.
class TrayManagerWrapper : public TrayListener {
public:
    using TrayEventCallback = std::function<void(const TrayEvent &)>;
    using Cleanup = std::function<QCoro::Task<void>()>;

    static TrayManagerWrapper &getInstance();
    // A fresh wrapper on the current tray front-end (not initialised, no callbacks).
    static void resetForTests();

    // Sets icon, tool-tip and menu, then listens to the tray. False when the tray refused any
    // of it (no system tray, for one); the client then runs without a tray.
    QCoro::Task<bool> initialize();
    void addTrayEventCallback(TrayEventCallback callback);
    // Stops listening to the tray; the icon stays until the process ends.
    QCoro::Task<void> dispose();
    bool isInitialized() const { return _initialized; }

    // What runs before the process ends when an exit callback throws (the shutdown routine).
    void setCleanupBeforeExit(Cleanup cleanup) { _cleanupBeforeExit = std::move(cleanup); }

    void onTrayIconMouseDown() override;
    void onTrayIconRightMouseDown() override;
    void onTrayMenuItemClick(const TrayMenuItem &item) override;

private:
    TrayManagerWrapper() = default;
    void showWindow();
    void exitApp();

    bool _initialized = false;
    std::vector<TrayEventCallback> trayEventCallbacks;
    Cleanup _cleanupBeforeExit;
};

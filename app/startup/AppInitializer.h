#pragma once

#include "foundation/Completer.h"
#include "foundation/QuitBounds.h"

#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <optional>

class AppConfigManager;
class AppLogger;
class AppWindowExtManager;
class ClashManager;
class ClashService;
class ConfigGenerator;
class HelperManager;
class PasswordManager;
class PathManager;
class ProxyManager;
class TrayManagerWrapper;
struct AppConfigModel;

// Brings the client's services up in order before the first page, and is the one routine
// that every way of quitting runs before the process exits.
class AppInitializer {
public:
    struct Timings {
        // After this the clean-up is abandoned and the caller exits anyway.
        qint64 shutdownWatchdog = QuitBounds::kCleanupMs;
        // How long a quit during start-up waits for the start-up to settle.
        qint64 startupSettle = QuitBounds::kStartupSettleMs;
    };

    // Takes the engine's singletons in their fixed order; creating them binds the control
    // socket and installs the terminate listener.
    AppInitializer();

    // True when every step ran without an error. A failing step is logged and the next steps
    // run all the same.
    QCoro::Task<bool> initialize();
    // System proxy off, core stopped, temp emptied, listeners removed. Never throws; a second
    // call while one runs joins it; returns within the watchdog whatever hangs.
    QCoro::Task<void> saveAndCleanup();
    // Default log level and per-type switches.
    void resetLogFilters();

    void setTimingsForTests(const Timings &timings) { _timings = timings; }

    PathManager &pathManager;
    AppLogger &logger;
    PasswordManager &passwordManager;
    ClashService &clashService;
    ClashManager &clashManager;
    HelperManager &helperManager;
    ConfigGenerator &configGenerator;
    AppWindowExtManager &windowExtManager;
    TrayManagerWrapper &trayManager;
    ProxyManager &proxyManager;
    AppConfigManager &appConfigManager;

private:
    QCoro::Task<bool> _initializeClash();
    void _loadLogSettings(const AppConfigModel &config);
    QCoro::Task<void> _cleanup();
    QCoro::Task<void> _waitForStartup();

    Timings _timings;
    // Present from the first initialize(); completed when it has finished.
    std::optional<Completer<void>> _startup;
    // Present from the first saveAndCleanup(); completed when it has returned.
    std::optional<Completer<void>> _shutdown;
};

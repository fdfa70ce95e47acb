#include "startup/AppInitializer.h"

#include "desktop/AppWindowExtManager.h"
#include "desktop/TrayManagerWrapper.h"
#include "desktop/proxy/ProxyManager.h"
#include "engine/config/ConfigGenerator.h"
#include "engine/manager/ClashManager.h"
#include "engine/process/HelperManager.h"
#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "foundation/AppLogger.h"
#include "foundation/Clock.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"
#include "foundation/PathManager.h"
#include "foundation/ShutdownFlag.h"
#include "settings/AppConfigManager.h"
#include "settings/PasswordManager.h"

#include <QDir>
#include <QGuiApplication>
#include <QSysInfo>

#include <exception>

AppInitializer::AppInitializer()
    : pathManager(PathManager::getInstance()),
      logger(AppLogger::getInstance()),
      passwordManager(PasswordManager::getInstance()),
      clashService(ClashService::getInstance()),
      clashManager(ClashManager::getInstance()),
      helperManager(HelperManager::getInstance()),
      configGenerator(ConfigGenerator::getInstance()),
      windowExtManager(AppWindowExtManager::getInstance()),
      trayManager(TrayManagerWrapper::getInstance()),
      proxyManager(ProxyManager::getInstance()),
      appConfigManager(AppConfigManager::getInstance()) {
    // Should an exit callback of the tray fail, the quit still runs the clean-up first.
    trayManager.setCleanupBeforeExit([this] { return saveAndCleanup(); });
    // A port this run's core listens on is the client's, though it accepts a connection like
    // another program's proxy: what points there is given back at the switch-off and the quit.
    proxyManager.setCorePorts([] {
        QList<int> ports;
        const ClashManager &clash = ClashManager::getInstance();
        const std::optional<ClashManager::ListenerPorts> held = clash.heldListenerPorts();
        if (!clash.listenersStarted() || !held)
            return ports;
        for (const std::optional<std::int64_t> &port : {held->mixed, held->http, held->socks})
            if (port)
                ports << static_cast<int>(*port);
        return ports;
    });
}

QCoro::Task<bool> AppInitializer::initialize() {
    if (!_startup)
        _startup = Completer<void>();
    Completer<void> startup = *_startup;
    bool allRan = true;
    const auto failed = [&](std::exception_ptr error) {
        allRan = false;
        logger.error(QStringLiteral("初始化应用失败"), errorText(error));
    };

    // The window closes to the tray or the Dock; the last window going away is no quit.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    // 1. Paths and the geo data files. A missing geo file is logged; the rest goes on.
    try {
        pathManager.initialize();
    } catch (...) {
        failed(std::current_exception());
    }
    try {
        pathManager.initializeDataFiles();
    } catch (...) {
        failed(std::current_exception());
    }
    const QString base = pathManager.basePath();
    AppLogger::printConsole(QStringLiteral("应用程序支持目录: ") + base);

    // 2. The log, emptied at every start.
    try {
        if (base.isEmpty() || !QDir::isAbsolutePath(base))
            throw std::runtime_error("数据目录未初始化，日志仍写到控制台");
        logger.initialize(QDir(base).filePath(QStringLiteral("logs")));
        for (LogType type : kAllLogTypes) {
            try {
                logger.cleanLogs(type);
            } catch (const std::exception &e) {
                logger.error(QStringLiteral("清理日志失败: ") + QString::fromUtf8(e.what()));
            }
        }
    } catch (...) {
        failed(std::current_exception());
    }
    logger.info(QStringLiteral("应用启动"));
    logger.info(QStringLiteral("系统: ") + QStringLiteral("macos") + QLatin1Char(' ') + QSysInfo::productVersion());
    logger.info(QStringLiteral("基础路径: ") + base);
    logger.setMinLogLevel(LogLevel::info);
    logger.info(QStringLiteral("发布模式已启用，日志级别设置为INFO"));
    resetLogFilters();

    // 3. Settings, and the log settings kept in them.
    try {
        // Awaited results are stored before they are tested, and arguments of awaited calls are
        // named locals: GCC 12 miscompiles conditions and temporaries inside co_await expressions.
        const bool configLoaded = co_await appConfigManager.initialize();
        if (configLoaded) {
            logger.info(QStringLiteral("应用配置管理器初始化成功"));
            _loadLogSettings(appConfigManager.config());
        } else {
            logger.error(QStringLiteral("应用配置管理器初始化失败"));
        }
    } catch (...) {
        failed(std::current_exception());
    }

    // A run that was killed left the machine's traffic on a port nobody serves: before anything
    // else, its services get back what they held. No core of this run listens yet, and the killed
    // run's core, should it still run, goes first: the restore takes a port that still accepts a
    // connection for another program's proxy, and that core would pass for one on its own port.
    try {
        const QString corePath = pathManager.getClashCorePath();
        co_await ProcessManager::getInstance().stopLeftBehind(corePath);
    } catch (...) {
        failed(std::current_exception());
    }
    try {
        co_await proxyManager.restoreLeftBehind();
    } catch (...) {
        failed(std::current_exception());
    }

    // 4. Password store.
    try {
        co_await passwordManager.initialize();
        logger.info(QStringLiteral("密码管理器初始化完成"));
    } catch (...) {
        failed(std::current_exception());
    }

    // 5. The configuration generator needs no start-up work.
    logger.info(QStringLiteral("配置生成器初始化完成"));

    // 6. Core.
    const bool clashRan = co_await _initializeClash();
    if (!clashRan)
        allRan = false;

    // 7. Tray; a client without one goes on (the window then minimises instead of hiding).
    try {
        co_await trayManager.initialize();
    } catch (...) {
        failed(std::current_exception());
    }

    startup.complete();
    co_return allRan;
}

QCoro::Task<bool> AppInitializer::_initializeClash() {
    bool allRan = true;
    const auto failed = [&](std::exception_ptr error) {
        allRan = false;
        logger.error(QStringLiteral("初始化Clash失败: ") + errorText(error));
    };
    try {
        // Every start begins in rule mode with TUN off.
        co_await clashManager.initializeWithDefaultSettings();
    } catch (...) {
        failed(std::current_exception());
    }
    try {
        const std::optional<QString> password = co_await passwordManager.getPassword();
        const QString corePath = pathManager.corePath();
        co_await helperManager.copyHelperFromAssets(corePath, password);
    } catch (...) {
        failed(std::current_exception());
    }
    clashService.removeLeftBehindSockets();
    logger.info(QStringLiteral("初始化Clash组件..."));
    try {
        const QString mihomoPath = pathManager.mihomoPath();
        const bool started = co_await clashService.startup(mihomoPath, 3);
        if (started)
            logger.info(QStringLiteral("ClashService启动成功"));
    } catch (const std::exception &e) {
        logger.error(QStringLiteral("ClashService启动失败，尝试继续初始化: ") + QString::fromUtf8(e.what()));
    }
    logger.info(QStringLiteral("Clash初始化完成"));
    co_return allRan;
}

void AppInitializer::_loadLogSettings(const AppConfigModel &config) {
    try {
        const QString level = config.minLogLevel.value_or(QStringLiteral("info"));
        if (const auto parsed = logLevelFromName(level))
            logger.setMinLogLevel(*parsed);
        for (const auto &[key, enabled] : config.logFilters.value_or(AppConfigModel::FlagMap{})) {
            if (const auto type = logTypeFromName(key))
                logger.setLogFilter(*type, enabled);
        }
        logger.info(QStringLiteral("已从配置加载日志设置"));
    } catch (const std::exception &e) {
        logger.error(QStringLiteral("加载日志设置失败"), QString::fromUtf8(e.what()));
    }
}

void AppInitializer::resetLogFilters() {
    logger.setLogFilter(LogType::app, true);
    logger.setLogFilter(LogType::http, true);
    logger.setLogFilter(LogType::mihomo, true);
    logger.setLogFilter(LogType::subscribe, false);
    logger.setLogFilter(LogType::helper, false);
    logger.setLogFilter(LogType::core, false);
    logger.setMinLogLevel(LogLevel::info);
    logger.info(QStringLiteral("日志过滤器已重置为默认设置"));
}

QCoro::Task<void> AppInitializer::_waitForStartup() {
    if (!_startup || _startup->isCompleted())
        co_return;
    // Start-up may hang in a step of its own; the quit must not hang with it.
    Completer<void> settled = *_startup;
    Completer<void> either;
    auto bound = Clock::instance().schedule(_timings.startupSettle, false, [either]() mutable { either.complete(); });
    startDetached(QStringLiteral("等待启动结束"), [settled, either]() mutable -> QCoro::Task<void> {
        co_await settled;
        either.complete();
    });
    co_await either;
}

QCoro::Task<void> AppInitializer::saveAndCleanup() {
    if (_shutdown) {
        Completer<void> running = *_shutdown;
        co_await running;
        co_return;
    }
    _shutdown = Completer<void>();
    Completer<void> done = *_shutdown;
    ShutdownFlag::set();

    co_await _waitForStartup();

    // The clean-up runs on by itself; the watchdog decides how long the caller waits for it.
    Completer<void> finished;
    auto watchdog = Clock::instance().schedule(_timings.shutdownWatchdog, false, [finished]() mutable {
        if (finished.complete())
            AppLogger::getInstance().error(QStringLiteral("应用程序清理超时，放弃等待并退出"));
    });
    startDetached(QStringLiteral("应用程序清理"), [this, finished]() mutable -> QCoro::Task<void> {
        co_await _cleanup();
        finished.complete();
    });
    co_await finished;
    done.complete();
}

QCoro::Task<void> AppInitializer::_cleanup() {
    logger.info(QStringLiteral("应用程序正在关闭，保存配置并清理资源..."));
    // Each step runs even when an earlier one failed: a failed proxy clear must not leave
    // the core running.
    const auto failed = [this](std::exception_ptr error) {
        logger.error(QStringLiteral("应用程序清理过程中出错: ") + errorText(error));
    };
    try {
        // First, so no task starts the core or sets the proxy again behind the clean-up.
        co_await ServiceTaskManager::getInstance().shutdown();
    } catch (...) {
        failed(std::current_exception());
    }
    try {
        // Only what the client set is given back: a run that never set the system proxy and keeps
        // no record of an unfinished clear leaves the user's settings alone. The stop task asks
        // the same.
        const bool owed = proxyManager.clearOwed();
        if (owed)
            co_await proxyManager.clearSystemProxy();
    } catch (...) {
        failed(std::current_exception());
    }
    try {
        if (clashService.isInitialized())
            co_await clashService.shutdown();
        // A core started but never initialised (start-up cut short) is still our child.
        ProcessManager &processes = ProcessManager::getInstance();
        if (processes.childPid() != 0)
            co_await processes.stop();
    } catch (...) {
        failed(std::current_exception());
    }
    // The exit does not run the application's own clean-up: the socket file goes here.
    clashService.closeServer();
    try {
        pathManager.cleanTempFiles();
    } catch (...) {
        failed(std::current_exception());
    }
    windowExtManager.dispose();
    try {
        co_await trayManager.dispose();
    } catch (...) {
        failed(std::current_exception());
    }
    logger.info(QStringLiteral("应用程序清理完成，准备退出"));
}

#include "engine/service/CoreLifecycle.h"

#include "engine/process/ProcessManager.h"
#include "engine/service/ActionReplies.h"
#include "engine/service/ControlRequests.h"
#include "engine/service/ControlSender.h"
#include "engine/service/ControlSocket.h"
#include "foundation/AppLogger.h"
#include "foundation/Clock.h"
#include "foundation/Completer.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"
#include "foundation/PathManager.h"
#include "foundation/ShutdownFlag.h"

#include <QDir>
#include <QPointer>
#include <QTimer>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

AppLogger &logger() {
    return AppLogger::getInstance();
}

} // namespace

CoreLifecycle::CoreLifecycle(const ClashServiceTimings &timings, ControlSocket &socket, ControlSender &sender,
                             ControlRequests &requests, const std::function<void()> &onProcessExit)
    : _timings(timings), _socket(socket), _sender(sender), _requests(requests), _onProcessExit(onProcessExit) {}

QCoro::Task<bool> CoreLifecycle::startup(QString homeDir, int logLevel) {
    QPointer<CoreLifecycle> self(this);
    try {
        // Awaited results are stored before they are tested, and arguments of awaited calls are
        // named locals: GCC 12 miscompiles conditions and temporaries (a std::function built from
        // a lambda above all) inside co_await expressions.
        bool alreadyUp = false;
        if (_isInitialized) {
            const ActionResult isInit = co_await _requests.invoke(ActionMethod::getIsInit, std::nullopt, std::nullopt);
            alreadyUp = ActionReplies::asBool(isInit);
        }
        if (alreadyUp)
            co_return true;
        if (!self)
            co_return false;

        Completer<bool> startupResult;
        const auto coreReady = [self, homeDir, startupResult]() mutable {
            startDetached(QString::fromUtf8("核心初始化"), [self, homeDir, startupResult]() mutable -> QCoro::Task<void> {
                try {
                    bool ok = false;
                    if (self)
                        ok = co_await self->initCore(homeDir);
                    if (!ok)
                        logger().error(QStringLiteral("核心初始化失败"));
                    startupResult.complete(ok);
                } catch (const std::exception &e) {
                    logger().error(QStringLiteral("在进程启动回调中初始化核心失败: ") + errorText(e));
                    startupResult.complete(false);
                }
            });
        };
        const auto socketReady = [self, logLevel, coreReady, startupResult]() mutable {
            startDetached(QString::fromUtf8("启动核心进程"),
                          [self, logLevel, coreReady, startupResult]() mutable -> QCoro::Task<void> {
                              try {
                                  bool ok = false;
                                  if (self) {
                                      std::function<void()> onStarted = coreReady;
                                      ok = co_await self->start(logLevel, std::move(onStarted));
                                  }
                                  if (!ok) {
                                      logger().error(QStringLiteral("进程启动失败"));
                                      startupResult.complete(false);
                                  }
                              } catch (const std::exception &e) {
                                  logger().error(QStringLiteral("在Socket回调中启动进程失败: ") + errorText(e));
                                  startupResult.complete(false);
                              }
                          });
        };

        std::function<void()> onSocketReady = socketReady;
        const bool socketUp = co_await initialize(std::move(onSocketReady));
        if (!socketUp) {
            logger().error(QStringLiteral("Socket初始化失败"));
            co_return false;
        }
        auto limit = Clock::instance().schedule(_timings.startup, false, [startupResult]() mutable {
            if (startupResult.complete(false))
                logger().error(QStringLiteral("启动ClashService超时"));
        });
        co_return co_await startupResult;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("启动ClashService失败: ") + errorText(e));
        co_return false;
    }
}

QCoro::Task<bool> CoreLifecycle::initialize(std::function<void()> onSocketReady) {
    try {
        if (_isInitialized) {
            logger().info(QStringLiteral("ClashService已经初始化，跳过"));
            if (onSocketReady)
                onSocketReady();
            co_return true;
        }
        logger().info(QStringLiteral("初始化ClashService"));
        const bool bound = co_await preload();
        if (!bound) {
            logger().error(QStringLiteral("Socket绑定失败，无法初始化"));
            co_return false;
        }
        logger().info(QStringLiteral("ClashService Socket初始化成功"));
        if (onSocketReady)
            onSocketReady();
        co_return true;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("初始化ClashService失败: ") + errorText(e));
        co_return false;
    }
}

QCoro::Task<bool> CoreLifecycle::preload() {
    QPointer<CoreLifecycle> self(this);
    const int outcome = co_await _socket.waitForServer(_timings.preload);
    if (!self)
        co_return false;
    if (outcome == 1) {
        logger().info(QStringLiteral("预加载ClashService成功，Socket服务器已就绪"));
        co_return true;
    }
    QString error = _socket.bindError();
    if (outcome == -1) {
        logger().error(QStringLiteral("预加载超时，重新初始化服务器"));
        _socket.bindAgainIfUnbound();
        error = QStringLiteral("预加载服务器Socket超时");
    }
    logger().error(QStringLiteral("预加载ClashService失败: ") + error);
    co_return false;
}

QCoro::Task<bool> CoreLifecycle::start(int logLevel, std::function<void()> onStarted) {
    QPointer<CoreLifecycle> self(this);
    logger().info(QStringLiteral("启动Clash Core进程, 日志级别: ") + QString::number(logLevel));
    try {
        const int serverState = co_await _socket.waitForServer(std::nullopt);
        if (serverState != 1)
            throw std::runtime_error(_socket.bindError().toStdString());
        if (!self)
            co_return false;
        const QString socketPath = _socket.path();
        if (!PathManager::getInstance().hasDataDirectory())
            throw std::runtime_error("数据目录未初始化");
        const QString ffiDir = QDir(PathManager::getInstance().logPath()).filePath(QStringLiteral("ffi"));
        if (!QDir().mkpath(ffiDir))
            throw std::runtime_error(("无法创建目录 " + ffiDir).toStdString());

        const quint64 generation = ++_coreGeneration;
        Completer<std::optional<Json>> started;
        const QStringList arguments{socketPath, ffiDir, QString::number(logLevel)};
        ProcessManager::ExitCallback onExit = [self, generation](int code) {
            if (self)
                self->_onCoreExit(generation, code);
        };
        startDetached(QString::fromUtf8("启动核心进程"), [started, arguments, onExit]() mutable -> QCoro::Task<void> {
            QString executable = PathManager::getInstance().getClashCorePath();
            Json result = co_await ProcessManager::getInstance().start(arguments, std::move(executable), onExit);
            started.complete(std::move(result));
        });
        auto limit = Clock::instance().schedule(_timings.processStart, false,
                                                [started]() mutable { started.complete(std::nullopt); });
        const std::optional<Json> result = co_await started;
        limit.reset();
        if (!self)
            co_return false;
        if (!result)
            throw std::runtime_error("启动Clash Core进程超时");
        if (!result->value("success", false)) {
            // Nothing was started: the core that runs (if one does) keeps its generation, or a
            // later crash of it would pass for the exit of an older core.
            if (_coreGeneration == generation)
                --_coreGeneration;
            throw std::runtime_error("启动Clash Core进程失败: " + result->value("error", std::string()));
        }

        _isInitialized = true;
        co_await Clock::instance().sleep(_timings.afterStart);
        if (!self)
            co_return false;
        // Only gives the core time to connect; whatever it answers is of no interest.
        std::optional<Json> probeData = Json("");
        co_await _requests.invoke(ActionMethod::getIsRunning, std::move(probeData), _timings.startProbe);
        if (!self)
            co_return false;
        if (onStarted)
            QTimer::singleShot(0, this, onStarted);
        logger().info(QStringLiteral("Clash Core进程已启动"));
        co_return true;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("启动Clash Core进程失败: ") + errorText(e));
        if (self)
            _isInitialized = false;
        co_return false;
    }
}

void CoreLifecycle::_onCoreExit(quint64 generation, int exitCode) {
    logger().info(QStringLiteral("libclash-helper进程退出，退出码: ") + QString::number(exitCode));
    _exitedGeneration = std::max(_exitedGeneration, generation);
    if (generation == _stoppingGeneration || generation != _coreGeneration)
        return; // the client ended it, or a newer core has taken its place
    if (exitCode == 0 || !_onProcessExit || ShutdownFlag::isSet())
        return; // a core ending while the client quits is no crash to report
    logger().info(QStringLiteral("检测到libclash-helper进程意外退出，触发退出回调"));
    try {
        _onProcessExit();
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("执行进程退出回调时发生错误: ") + errorText(e));
    }
}

QCoro::Task<bool> CoreLifecycle::initCore(QString homeDir) {
    try {
        logger().info(QStringLiteral("初始化Clash核心，主目录: ") + homeDir);
        if (!QDir(homeDir).exists()) {
            logger().info(QStringLiteral("创建Clash主目录: ") + homeDir);
            if (!QDir().mkpath(homeDir))
                throw std::runtime_error(("无法创建目录 " + homeDir).toStdString());
        }
        std::optional<Json> homeData = Json(homeDir.toStdString());
        const ActionResult result = co_await _requests.invoke(ActionMethod::initClash, std::move(homeData), _timings.initClash);
        const QString text = result.data() ? QString::fromStdString(result.data()->dump()) : QStringLiteral("null");
        logger().info(QStringLiteral("Clash核心初始化结果: ") + text);
        co_return result.data() && result.data()->is_boolean() && result.data()->get<bool>();
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("初始化Clash核心失败: ") + errorText(e));
        co_return false;
    }
}

QCoro::Task<void> CoreLifecycle::shutdown() {
    if (!_isInitialized)
        co_return;
    QPointer<CoreLifecycle> self(this);
    const quint64 generation = _coreGeneration;
    _stoppingGeneration = generation;
    try {
        logger().info(QStringLiteral("关闭 ClashService"));
        logger().info(QStringLiteral("通过API通知Clash进程关闭..."));
        try {
            ActionResult result = co_await _requests.invoke(ActionMethod::shutdown, std::nullopt, _timings.shutdownAction);
            if (ActionReplies::isReplyTimeout(result)) {
                logger().warning(QStringLiteral("调用shutdown方法超时"));
                result = ActionResult::failure(ActionMethod::shutdown, QStringLiteral("超时"));
            }
            logger().info(QStringLiteral("调用shutdown方法结果: ") + ActionReplies::asText(result));
        } catch (const std::exception &e) {
            logger().error(QStringLiteral("调用 Clash shutdown 失败: ") + errorText(e));
        }
        if (!self)
            co_return;

        logger().info(QStringLiteral("尝试正常停止 Clash Core 进程"));
        auto &processes = ProcessManager::getInstance();
        const Json stopped = co_await processes.stop();
        if (!self)
            co_return;
        if (stopped.value("success", false)) {
            logger().info(QStringLiteral("正常停止 Clash Core 进程成功"));
        } else if (_exitedGeneration >= generation) {
            // The core left by itself on "shutdown": there is nothing to kill, and a kill by
            // name would only hit cores that are not ours.
            logger().info(QStringLiteral("Clash Core 进程已自行退出"));
        } else {
            logger().warning(QStringLiteral("正常停止 Clash Core 进程失败: ") +
                             QString::fromStdString(stopped.value("error", std::string())));
            logger().info(QStringLiteral("尝试强制杀死 Clash Core 进程"));
            const Json killed = co_await processes.killByName();
            if (!killed.value("success", false) && killed.contains("error"))
                logger().error(QStringLiteral("强制杀死 Clash Core 进程失败: ") +
                               QString::fromStdString(killed.value("error", std::string())));
        }
        if (!self)
            co_return;

        logger().info(QStringLiteral("关闭 Socket 连接..."));
        _socket.destroyConnection();
        co_await Clock::instance().sleep(_timings.afterDisconnect);
        if (!self)
            co_return;
        _resetState();
        logger().info(QStringLiteral("ClashService 已关闭，所有状态已重置"));
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("关闭 ClashService 时发生错误: ") + errorText(e));
        if (self)
            _resetState();
    }
}

void CoreLifecycle::_resetState() {
    _sender.resetState();
    _isInitialized = false;
    _socket.setConnected(false);
    _requests.reset();
    _socket.resetReader();
}

QCoro::Task<bool> CoreLifecycle::isCoreRunning() {
    if (!_isInitialized)
        co_return false;
    try {
        co_return co_await ProcessManager::getInstance().isRunning();
    } catch (const std::exception &) {
        co_return false;
    }
}

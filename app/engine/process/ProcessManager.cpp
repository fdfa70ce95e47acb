#include "engine/process/ProcessManager.h"

#include "foundation/AppLogger.h"
#include "foundation/Clock.h"
#include "foundation/CommandRunner.h"
#include "foundation/Completer.h"
#include "foundation/PathManager.h"
#include "foundation/SystemTools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCoreApplication>
#include <QProcess>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::unique_ptr<ProcessManager> g_instance;

AppLogger &logger() {
    return AppLogger::getInstance();
}

QByteArray encoded(const QString &path) {
    return QFile::encodeName(path);
}

QString systemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// A directory only we can enter: created 0700 when missing; an existing one must be a real
// directory of ours (not a link somebody placed there), and is narrowed to 0700.
bool preparePrivateDirectory(const QString &path, QString *error) {
    struct stat info {};
    const QByteArray name = encoded(path);
    if (::lstat(name.constData(), &info) != 0) {
        if (errno != ENOENT || ::mkdir(name.constData(), S_IRWXU) != 0) {
            *error = path + QStringLiteral(": ") + systemError();
            return false;
        }
        if (::lstat(name.constData(), &info) != 0) {
            *error = path + QStringLiteral(": ") + systemError();
            return false;
        }
    }
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        *error = path + QStringLiteral(" 不是当前用户的目录");
        return false;
    }
    if ((info.st_mode & 07777) != S_IRWXU && ::chmod(name.constData(), S_IRWXU) != 0) {
        *error = path + QStringLiteral(": ") + systemError();
        return false;
    }
    return true;
}

using Json = ProcessManager::Json;

CommandSpec toolSpec(const QString &program, const QStringList &arguments, int timeoutMs) {
    return CommandSpec{program, arguments, std::nullopt, timeoutMs};
}

Json failureMap(const QString &error) {
    Json map = Json::object();
    map["success"] = false;
    map["error"] = error.toStdString();
    return map;
}

Json exitMap(bool success, int code) {
    Json map = Json::object();
    map["success"] = success;
    map["exitCode"] = code;
    return map;
}

Json startedMap(qint64 pid) {
    Json map = Json::object();
    map["success"] = true;
    map["pid"] = pid;
    return map;
}

Json killMap(bool killed) {
    Json map = Json::object();
    map["success"] = killed;
    map["message"] = killed ? "进程已杀死" : "找不到进程或杀死失败";
    return map;
}

Json commandMap(const CommandResult &result, const QString &failure) {
    Json map = Json::object();
    map["success"] = failure.isEmpty();
    map["exitCode"] = result.exitCode;
    map["stdout"] = result.outputText().toStdString();
    map["stderr"] = result.errorText().toStdString();
    if (!failure.isEmpty())
        map["error"] = failure.toStdString();
    return map;
}

} // namespace

ProcessManager &ProcessManager::getInstance() {
    if (!g_instance) {
        // Released with the application object, while child processes can still be reaped.
        static const bool releasedAtExit = [] {
            qAddPostRoutine([] { g_instance.reset(); });
            return true;
        }();
        Q_UNUSED(releasedAtExit);
        g_instance.reset(new ProcessManager);
    }
    return *g_instance;
}

void ProcessManager::resetForTests() {
    g_instance.reset();
}

ProcessManager::~ProcessManager() {
    for (auto &[name, info] : _processes) {
        if (info.process) {
            info.process->disconnect(this);
            info.process->kill();
            info.process->waitForFinished(2000);
        }
        QFile::remove(info.pidFile);
    }
}

QString ProcessManager::pidDirectory() const {
    return QDir(PathManager::getInstance().tempDir()).filePath(QStringLiteral("pelko/pid"));
}

QString ProcessManager::pidFilePath() const {
    return QDir(pidDirectory()).filePath(kProcessName + QStringLiteral(".pid"));
}

qint64 ProcessManager::childPid() const {
    const auto it = _processes.find(kProcessName);
    if (it == _processes.end() || !it->second.process)
        return 0;
    return it->second.process->processId();
}

bool ProcessManager::_preparePidDirectory(QString *error) {
    const QString dir = pidDirectory();
    return preparePrivateDirectory(QFileInfo(dir).absolutePath(), error) && preparePrivateDirectory(dir, error);
}

bool ProcessManager::_writePidFile(qint64 pid, QString *error) {
    // Written beside the target and renamed over it: a reader never sees half a number, and a
    // link planted at the target is replaced, not followed.
    QByteArray temp = encoded(QDir(pidDirectory()).filePath(QStringLiteral(".") + kProcessName + QStringLiteral(".pid.XXXXXX")));
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        *error = systemError();
        return false;
    }
    const QByteArray content = QByteArray::number(pid);
    const bool written = ::write(fd, content.constData(), static_cast<size_t>(content.size())) == content.size();
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.constData(), encoded(pidFilePath()).constData()) != 0) {
        *error = systemError();
        ::unlink(temp.constData());
        return false;
    }
    return true;
}

void ProcessManager::_removePidFile(const QString &failurePrefix, const QString &removedPrefix) {
    const QString path = pidFilePath();
    if (!QFileInfo(path).exists() && !QFileInfo(path).isSymLink())
        return;
    QFile file(path);
    if (!file.remove())
        logger().warning(failurePrefix + file.errorString());
    else if (!removedPrefix.isEmpty())
        logger().info(removedPrefix + path);
}

std::optional<qint64> ProcessManager::getPidFromFile() {
    const QString path = pidFilePath();
    struct stat info {};
    if (::lstat(encoded(path).constData(), &info) != 0)
        return std::nullopt;
    // Only a plain file of ours names our core; anything else is not to be trusted.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        logger().warning(QStringLiteral("从 PID 文件获取 PID 失败: ") + QStringLiteral("PID 文件不可信"));
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        logger().warning(QStringLiteral("从 PID 文件获取 PID 失败: ") + file.errorString());
        return std::nullopt;
    }
    const QByteArray text = file.read(64).trimmed();
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    const qint64 pid = text.toLongLong();
    if (pid <= 1 || pid == ::getpid())
        return std::nullopt;
    return pid;
}

QCoro::Task<bool> ProcessManager::_processExists(qint64 pid) {
    const CommandSpec spec = toolSpec(SystemTools::instance().ps, QStringList{QStringLiteral("-p"), QString::number(pid)},
                                      _timings.command);
    const CommandResult result = co_await CommandRunner::instance().run(spec);
    if (!result.started()) {
        logger().warning(QStringLiteral("检查进程是否存在失败: ") + result.startError);
        co_return false;
    }
    co_return result.exitCode == 0;
}

QCoro::Task<bool> ProcessManager::_isOurCore(qint64 pid, const QString &executable) {
    // A recycled pid may belong to any program by now: only our own core executable counts.
    const CommandSpec spec = toolSpec(
        SystemTools::instance().ps,
        QStringList{QStringLiteral("-p"), QString::number(pid), QStringLiteral("-o"), QStringLiteral("command=")},
        _timings.command);
    const CommandResult result = co_await CommandRunner::instance().run(spec);
    if (!result.succeeded())
        co_return false;
    const QString command = result.outputText().trimmed();
    co_return command == executable || command.startsWith(executable + QLatin1Char(' '));
}

QCoro::Task<ProcessManager::Json> ProcessManager::start(QStringList arguments, QString executable, ExitCallback onExit) {
    logger().debugLog(QStringLiteral("启动进程: ") + kProcessName + QStringLiteral(", 可执行文件: ") + executable,
                      LogType::app);
    try {
        if (_processes.count(kProcessName) || _starting) {
            logger().warning(QStringLiteral("进程 libclash-helper 已经在运行"));
            co_return failureMap(QStringLiteral("进程已经在运行"));
        }
        // A core of an earlier run would keep every later start from succeeding.
        co_await stopLeftBehind(executable);
        if (_processes.count(kProcessName) || _starting) {
            logger().warning(QStringLiteral("进程 libclash-helper 已经在运行"));
            co_return failureMap(QStringLiteral("进程已经在运行"));
        }

        QString error;
        if (!_preparePidDirectory(&error))
            throw std::runtime_error(error.toStdString());

        QPointer<ProcessManager> self(this);
        auto *process = new QProcess(this);
        process->setProgram(executable);
        process->setArguments(arguments);
        // Every signal is connected before the start: a child that ends at once must still be seen.
        auto exitedEarly = std::make_shared<bool>(false);
        connect(process, &QProcess::readyReadStandardOutput, this, [process] {
            logger().info(QStringLiteral("[") + kProcessName + QStringLiteral("] [STDOUT] ") +
                          QString::fromUtf8(process->readAllStandardOutput()));
        });
        connect(process, &QProcess::readyReadStandardError, this, [process] {
            logger().warning(QStringLiteral("[") + kProcessName + QStringLiteral("] [STDERR] ") +
                             QString::fromUtf8(process->readAllStandardError()));
        });
        connect(process, &QProcess::finished, this, [this, process, onExit, exitedEarly](int code, QProcess::ExitStatus status) {
            *exitedEarly = true;
            const int exitCode = status == QProcess::CrashExit ? -code : code;
            logger().info(QStringLiteral("进程 ") + kProcessName + QStringLiteral(" 退出，退出码: ") +
                          QString::number(exitCode));
            // Only the current child owns the record and the pid file; a late exit of an older
            // one must not remove what belongs to its successor.
            const auto it = _processes.find(kProcessName);
            if (it != _processes.end() && it->second.process == process) {
                _removePidFile(QStringLiteral("清理 PID 文件失败: "));
                _processes.erase(it);
            }
            process->deleteLater();
            if (onExit)
                onExit(exitCode);
        });

        // Awaited, not waitForStarted(): the window stays responsive while the child starts.
        Completer<bool> startedOrFailed;
        auto startedPid = std::make_shared<qint64>(0);
        connect(process, &QProcess::started, process, [process, startedPid, startedOrFailed]() mutable {
            *startedPid = process->processId();
            startedOrFailed.complete(true);
        });
        connect(process, &QProcess::errorOccurred, process, [startedOrFailed](QProcess::ProcessError failure) mutable {
            if (failure == QProcess::FailedToStart)
                startedOrFailed.complete(false);
        });
        auto bound = Clock::instance().schedule(_timings.start, false,
                                                [startedOrFailed]() mutable { startedOrFailed.complete(false); });
        _starting = true;
        process->start();
        const bool started = co_await startedOrFailed;
        bound.reset();
        if (!self)
            co_return failureMap(QStringLiteral("启动进程失败: ") + QStringLiteral("进程管理器已关闭"));
        _starting = false;
        if (!started) {
            const QString reason = process->state() == QProcess::NotRunning ? process->errorString()
                                                                             : QStringLiteral("启动超时");
            process->disconnect(this);
            process->kill();
            process->deleteLater();
            throw std::runtime_error(reason.toStdString());
        }
        const qint64 pid = *startedPid;
        // A child that has ended already was reported through its exit; there is nothing to record.
        if (*exitedEarly) {
            logger().info(QStringLiteral("进程 ") + kProcessName + QStringLiteral(" 启动成功，PID: ") + QString::number(pid));
            co_return startedMap(pid);
        }
        _processes[kProcessName] = ProcessInfo{process, pidFilePath(), executable};

        if (!_writePidFile(pid, &error)) {
            // Without its pid file a later run could not find the core: do not leave it behind.
            process->disconnect(this);
            _processes.erase(kProcessName);
            process->kill();
            auto killed = _waitForExit(process, _timings.killed);
            co_await std::move(killed);
            process->deleteLater();
            throw std::runtime_error(("写入 PID 文件失败: " + error).toStdString());
        }
        logger().info(QStringLiteral("进程 ") + kProcessName + QStringLiteral(" 启动成功，PID: ") + QString::number(pid));
        co_return startedMap(pid);
    } catch (const std::exception &e) {
        const QString error = QString::fromUtf8(e.what());
        logger().error(QStringLiteral("启动进程失败: ") + error);
        co_return failureMap(QStringLiteral("启动进程失败: ") + error);
    }
}

QCoro::Task<void> ProcessManager::stopLeftBehind(QString executable) {
    if (_processes.count(kProcessName) || _starting)
        co_return;
    const auto pid = getPidFromFile();
    if (!pid)
        co_return;
    // Awaited results are stored before they are tested, and arguments of awaited calls are named
    // locals: GCC 12 miscompiles conditions and temporaries inside co_await expressions.
    bool leftBehind = co_await _processExists(*pid);
    if (leftBehind)
        leftBehind = co_await _isOurCore(*pid, executable);
    if (leftBehind) {
        logger().info(QStringLiteral("检测到孤立进程: ") + kProcessName + QStringLiteral(", PID: ") +
                      QString::number(*pid) + QStringLiteral("，尝试停止"));
        co_await _stopLeftBehind(executable);
    } else {
        _removePidFile(QStringLiteral("清理 PID 文件失败: "));
    }
}

QCoro::Task<bool> ProcessManager::isRunning() {
    if (_processes.count(kProcessName) || _starting)
        co_return true;
    try {
        const auto pid = getPidFromFile();
        if (!pid)
            co_return false;
        bool leftBehind = co_await _processExists(*pid);
        if (leftBehind) {
            const QString corePath = PathManager::getInstance().getClashCorePath();
            leftBehind = co_await _isOurCore(*pid, corePath);
        }
        if (leftBehind) {
            logger().info(QStringLiteral("检测到孤立进程: ") + kProcessName + QStringLiteral(", PID: ") +
                          QString::number(*pid));
            co_return true;
        }
        _removePidFile(QStringLiteral("清理无效的 PID 文件失败: "), QStringLiteral("清理无效的 PID 文件: "));
        co_return false;
    } catch (const std::exception &e) {
        logger().warning(QStringLiteral("清理无效的 PID 文件失败: ") + QString::fromUtf8(e.what()));
        co_return false;
    }
}

QCoro::Task<int> ProcessManager::_waitForExit(QProcess *process, qint64 timeoutMs) {
    Completer<int> exited;
    const auto connection = connect(process, &QProcess::finished, this,
                                    [exited](int code, QProcess::ExitStatus status) mutable {
                                        exited.complete(status == QProcess::CrashExit ? -code : code);
                                    });
    auto timer = Clock::instance().schedule(timeoutMs, false, [exited]() mutable { exited.complete(INT_MIN); });
    const int code = co_await exited;
    disconnect(connection);
    co_return code;
}

QCoro::Task<ProcessManager::Json> ProcessManager::stop(bool force) {
    logger().info(QStringLiteral("停止进程: ") + kProcessName + QStringLiteral(", 强制: ") +
                  (force ? QStringLiteral("true") : QStringLiteral("false")));
    try {
        const auto it = _processes.find(kProcessName);
        if (it != _processes.end()) {
            QPointer<QProcess> process = it->second.process;
            int code = -1;
            if (process && process->state() != QProcess::NotRunning) {
                const qint64 pid = process->processId();
                auto exit = _waitForExit(process, _timings.stop);
                ::kill(static_cast<pid_t>(pid), force ? SIGKILL : SIGTERM);
                code = co_await exit;
                if (code == INT_MIN) {
                    logger().warning(QStringLiteral("进程 libclash-helper 停止超时，强制终止"));
                    if (process)
                        ::kill(static_cast<pid_t>(pid), SIGKILL);
                    code = -1;
                }
            }
            const auto current = _processes.find(kProcessName);
            if (current != _processes.end() && current->second.process == process) {
                _removePidFile(QStringLiteral("清理 PID 文件失败: "));
                _processes.erase(current);
            }
            logger().info(QStringLiteral("进程 ") + kProcessName + QStringLiteral(" 已停止，退出码: ") +
                          QString::number(code));
            co_return exitMap(true, code);
        }

        const auto pid = getPidFromFile();
        bool leftBehind = false;
        if (pid)
            leftBehind = co_await _processExists(*pid);
        if (leftBehind) {
            const QString corePath = PathManager::getInstance().getClashCorePath();
            leftBehind = co_await _isOurCore(*pid, corePath);
        }
        if (leftBehind) {
            logger().info(QStringLiteral("检测到孤立进程: ") + kProcessName + QStringLiteral(", PID: ") +
                          QString::number(*pid) + QStringLiteral("，尝试停止"));
            co_return co_await _stopByPidFile(force);
        }
        _removePidFile(QStringLiteral("清理无效的 PID 文件失败: "), QStringLiteral("清理无效的 PID 文件: "));
        logger().warning(QStringLiteral("进程 libclash-helper 未在运行"));
        co_return failureMap(QStringLiteral("进程未在运行"));
    } catch (const std::exception &e) {
        const QString error = QString::fromUtf8(e.what());
        logger().error(QStringLiteral("停止进程失败: ") + error);
        co_return failureMap(QStringLiteral("停止进程失败: ") + error);
    }
}

QCoro::Task<ProcessManager::Json> ProcessManager::_stopByPidFile(bool force) {
    try {
        if (!QFileInfo::exists(pidFilePath()))
            co_return failureMap(QStringLiteral("PID 文件不存在"));
        const auto pid = getPidFromFile();
        if (!pid)
            co_return failureMap(QStringLiteral("PID 文件格式错误"));
        const bool exists = co_await _processExists(*pid);
        if (!exists) {
            _removePidFile(QStringLiteral("清理 PID 文件失败: "));
            co_return failureMap(QStringLiteral("进程不存在"));
        }
        const CommandSpec spec =
            toolSpec(SystemTools::instance().kill,
                     QStringList{force ? QStringLiteral("-9") : QStringLiteral("-15"), QString::number(*pid)},
                     _timings.command);
        const CommandResult killed = co_await CommandRunner::instance().run(spec);
        if (!killed.started())
            throw std::runtime_error(killed.startError.toStdString());
        _removePidFile(QStringLiteral("清理 PID 文件失败: "));
        co_return exitMap(killed.exitCode == 0, killed.exitCode);
    } catch (const std::exception &e) {
        const QString error = QString::fromUtf8(e.what());
        logger().error(QStringLiteral("通过 PID 文件停止进程失败: ") + error);
        co_return failureMap(QStringLiteral("通过 PID 文件停止进程失败: ") + error);
    }
}

QCoro::Task<void> ProcessManager::_stopLeftBehind(const QString &executable) {
    const auto pid = getPidFromFile();
    if (!pid)
        co_return;
    co_await _stopByPidFile(false);
    // Not our child: all we can do is look until it is gone, then insist.
    const qint64 deadline = Clock::instance().monotonicMs() + _timings.stop;
    while (Clock::instance().monotonicMs() < deadline) {
        if (::kill(static_cast<pid_t>(*pid), 0) != 0)
            co_return;
        co_await Clock::instance().sleep(50);
    }
    bool stillThere = co_await _processExists(*pid);
    if (stillThere)
        stillThere = co_await _isOurCore(*pid, executable);
    if (stillThere) {
        logger().warning(QStringLiteral("进程 libclash-helper 停止超时，强制终止"));
        ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }
}

QCoro::Task<ProcessManager::Json> ProcessManager::killByName() {
    logger().info(QStringLiteral("尝试杀死进程: libclash-helper, 强制: true"));
    try {
        if (_processes.count(kProcessName)) {
            logger().info(QStringLiteral("通过内部进程管理停止进程: libclash-helper"));
            co_return co_await stop(true);
        }
        // Exactly our executable's name and only our user's processes: a match anywhere in a
        // command line would hit unrelated programs.
        const QString uid = QString::number(::geteuid());
        bool killed = false;
        logger().info(QStringLiteral("使用pkill命令查找并杀死进程: libclash-helper"));
        const CommandSpec pkillSpec =
            toolSpec(SystemTools::instance().pkill,
                     QStringList{QStringLiteral("-9"), QStringLiteral("-x"), QStringLiteral("-U"), uid, kProcessName},
                     _timings.command);
        const CommandResult pkill = co_await CommandRunner::instance().run(pkillSpec);
        if (!pkill.started())
            logger().error(QStringLiteral("执行pkill命令失败: ") + pkill.startError);
        else if (pkill.exitCode == 0)
            killed = true;
        else
            logger().warning(QStringLiteral("pkill命令执行失败: ") + pkill.errorText());

        if (!killed) {
            logger().info(QStringLiteral("使用pgrep + kill组合查找并杀死进程: libclash-helper"));
            const CommandSpec pgrepSpec =
                toolSpec(SystemTools::instance().pgrep,
                         QStringList{QStringLiteral("-x"), QStringLiteral("-U"), uid, kProcessName}, _timings.command);
            const CommandResult pgrep = co_await CommandRunner::instance().run(pgrepSpec);
            if (!pgrep.started()) {
                logger().error(QStringLiteral("使用pgrep + kill组合失败: ") + pgrep.startError);
            } else if (pgrep.exitCode == 0 && !pgrep.outputText().trimmed().isEmpty()) {
                // A named list: the loop awaits, and a temporary kept alive across a suspension is
                // what GCC 12 gets wrong.
                const QStringList lines = pgrep.outputText().trimmed().split(QLatin1Char('\n'));
                for (const QString &line : lines) {
                    bool ok = false;
                    const qint64 pid = line.trimmed().toLongLong(&ok);
                    if (!ok || pid <= 1 || pid == ::getpid())
                        continue;
                    logger().info(QStringLiteral("杀死进程ID: ") + QString::number(pid));
                    const CommandSpec killSpec = toolSpec(
                        SystemTools::instance().kill, QStringList{QStringLiteral("-9"), QString::number(pid)}, _timings.command);
                    co_await CommandRunner::instance().run(killSpec);
                }
                killed = true;
            }
        }

        _removePidFile(QStringLiteral("清理PID文件失败: "), QStringLiteral("删除PID文件: "));
        co_return killMap(killed);
    } catch (const std::exception &e) {
        const QString error = QString::fromUtf8(e.what());
        logger().error(QStringLiteral("杀死进程失败: ") + error);
        co_return failureMap(QStringLiteral("杀死进程失败: ") + error);
    }
}

QCoro::Task<ProcessManager::Json> ProcessManager::runCommand(QStringList arguments, QString command, bool runAsRoot,
                                                             std::optional<QString> password) {
    logger().info(QStringLiteral("执行命令: ") + command + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));
    try {
        CommandSpec spec;
        if (runAsRoot) {
            // The password goes to sudo on standard input only, followed by one line feed;
            // closing the input makes a wrong password fail at once. "-k": sudo checks this
            // password even while an earlier step's credentials are still cached for the client,
            // and caches none, so nothing runs as root on a password sudo did not take.
            spec.program = SystemTools::instance().sudo;
            spec.arguments = QStringList{QStringLiteral("-k"), QStringLiteral("-S"), command} + arguments;
            spec.standardInput = password.value_or(QString()).toUtf8() + '\n';
            spec.timeoutMs = static_cast<int>(_timings.privilegedCommand);
        } else {
            spec.program = command;
            spec.arguments = arguments;
            spec.timeoutMs = static_cast<int>(_timings.command);
        }
        CommandResult result = co_await CommandRunner::instance().run(spec);
        if (!result.started())
            throw std::runtime_error(result.startError.toStdString());
        // A program may repeat what it read (sudo's prompt, a failing command's echo): the
        // password never reaches a log line or the caller's texts.
        if (runAsRoot && password && !password->isEmpty() && _outputMasking) {
            const QByteArray secret = password->toUtf8();
            result.standardOutput.replace(secret, "***");
            result.standardError.replace(secret, "***");
        }
        const QString out = result.outputText();
        const QString err = result.errorText();
        if (!out.isEmpty())
            logger().info(QStringLiteral("[STDOUT] ") + out);
        if (!err.isEmpty())
            logger().warning(QStringLiteral("[STDERR] ") + err);
        if (result.exitCode == 0 && !result.timedOut) {
            logger().info(QStringLiteral("命令执行成功，退出码: 0"));
            co_return commandMap(result, {});
        }
        const QString failure = result.timedOut ? QStringLiteral("命令执行超时")
                                                : QStringLiteral("命令执行失败，退出码: ") + QString::number(result.exitCode);
        logger().warning(QStringLiteral("命令执行失败，退出码: ") + QString::number(result.exitCode) +
                         QStringLiteral(", 错误: ") + err);
        co_return commandMap(result, failure);
    } catch (const std::exception &e) {
        const QString error = QString::fromUtf8(e.what());
        logger().error(QStringLiteral("执行命令失败"), error);
        co_return failureMap(QStringLiteral("执行命令失败: ") + error);
    }
}

#include "foundation/AppLogger.h"

#include "foundation/Clock.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {

constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kPrivateDir =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

std::size_t idx(LogType type) { return static_cast<std::size_t>(type); }
std::size_t idx(LogLevel level) { return static_cast<std::size_t>(level); }

} // namespace

QString logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return QStringLiteral("debug");
    case LogLevel::info: return QStringLiteral("info");
    case LogLevel::warning: return QStringLiteral("warning");
    case LogLevel::error: return QStringLiteral("error");
    }
    return {};
}

QString logTypeName(LogType type) {
    switch (type) {
    case LogType::app: return QStringLiteral("app");
    case LogType::http: return QStringLiteral("http");
    case LogType::mihomo: return QStringLiteral("mihomo");
    case LogType::subscribe: return QStringLiteral("subscribe");
    case LogType::helper: return QStringLiteral("helper");
    case LogType::core: return QStringLiteral("core");
    }
    return {};
}

std::optional<LogLevel> logLevelFromName(const QString &name) {
    for (LogLevel level : kAllLogLevels)
        if (logLevelName(level) == name)
            return level;
    return std::nullopt;
}

std::optional<LogType> logTypeFromName(const QString &name) {
    for (LogType type : kAllLogTypes)
        if (logTypeName(type) == name)
            return type;
    return std::nullopt;
}

QString LogEntry::toString() const {
    QString line = QLatin1Char('[') + timestamp.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) +
                   QStringLiteral("] [") + logLevelName(level).toUpper() + QStringLiteral("] [") +
                   logTypeName(type).toUpper() + QStringLiteral("] ") + message;
    if (error)
        line += QStringLiteral(" - ") + *error;
    if (stackTrace)
        line += QLatin1Char('\n') + *stackTrace;
    return line;
}

AppLogger &AppLogger::getInstance() {
    static AppLogger logger;
    return logger;
}

AppLogger::AppLogger() {
    resetForTests();
}

void AppLogger::resetForTests() {
    QMutexLocker lock(&_mutex);
    for (auto &sink : _logSinks)
        sink.reset();
    for (auto &file : _logFiles)
        file.clear();
    for (auto &list : _memoryLogs)
        list.clear();
    _logDir.clear();
    _initialized = false;
    _typeFilters.fill(true);
    _levelFilters = {false, true, true, true};
    _consoleSink = nullptr;
}

QString AppLogger::todayFileName(LogType type) const {
    return logTypeName(type) + QLatin1Char('_') + Clock::instance().now().toString(QStringLiteral("yyyyMMdd")) +
           QStringLiteral(".log");
}

std::unique_ptr<QFile> AppLogger::openToday(LogType type) {
    const QString path = QDir(_logDir).filePath(todayFileName(type));
    _logFiles[idx(type)] = path;
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, kPrivateFile))
        return nullptr;
    file->setPermissions(kPrivateFile);
    return file;
}

void AppLogger::initialize(const QString &logDir) {
    {
        QMutexLocker lock(&_mutex);
        if (_initialized)
            return;
        _logDir = logDir;
        QDir dir(logDir);
        if (!dir.exists()) {
            if (!dir.mkpath(QStringLiteral(".")))
                throw std::runtime_error(("无法创建日志目录: " + logDir).toStdString());
            QFile::setPermissions(logDir, kPrivateDir);
        }
        for (LogType type : kAllLogTypes)
            _logSinks[idx(type)] = openToday(type);
    }
    setDefaultLogLevelFilters();
    {
        QMutexLocker lock(&_mutex);
        _initialized = true;
    }
    debugLog(QStringLiteral("日志系统初始化完成"), LogType::app);
    debugLog(QStringLiteral("日志文件路径: ") + logDir, LogType::app);
}

void AppLogger::cleanLogs(LogType type) {
    QMutexLocker lock(&_mutex);
    if (_logDir.isEmpty() || !QFileInfo(_logDir).isDir())
        return;
    if (auto &sink = _logSinks[idx(type)]) {
        sink->flush();
        sink->close();
    }
    _logSinks[idx(type)].reset();
    _logFiles[idx(type)].clear();
    _memoryLogs[idx(type)].clear();

    const QString prefix = logTypeName(type) + QLatin1Char('_');
    const QFileInfoList entries = QDir(_logDir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        if (entry.fileName().endsWith(QStringLiteral(".log")) && entry.fileName().startsWith(prefix)) {
            if (!QFile::remove(entry.absoluteFilePath()))
                throw std::runtime_error(("无法删除日志文件: " + entry.absoluteFilePath()).toStdString());
        }
    }
    _logSinks[idx(type)] = openToday(type);
    if (!_logSinks[idx(type)])
        throw std::runtime_error(("无法打开日志文件: " + _logFiles[idx(type)]).toStdString());
}

void AppLogger::setMinLogLevel(LogLevel level) {
    QMutexLocker lock(&_mutex);
    for (LogLevel l : kAllLogLevels)
        _levelFilters[idx(l)] = idx(l) >= idx(level);
}

void AppLogger::setDefaultLogLevelFilters() {
    setMinLogLevel(LogLevel::info);
}

void AppLogger::setLogFilter(LogType type, bool enabled) {
    QMutexLocker lock(&_mutex);
    _typeFilters[idx(type)] = enabled;
}

bool AppLogger::isLevelEnabled(LogLevel level) const {
    QMutexLocker lock(&_mutex);
    return _levelFilters[idx(level)];
}

bool AppLogger::isTypeEnabled(LogType type) const {
    QMutexLocker lock(&_mutex);
    return _typeFilters[idx(type)];
}

QString AppLogger::logFilePath(LogType type) const {
    QMutexLocker lock(&_mutex);
    return _logFiles[idx(type)];
}

std::deque<LogEntry> AppLogger::memoryLogs(LogType type) const {
    QMutexLocker lock(&_mutex);
    return _memoryLogs[idx(type)];
}

void AppLogger::setConsoleSink(ConsoleSink sink) {
    QMutexLocker lock(&_mutex);
    _consoleSink = std::move(sink);
}

void AppLogger::printConsole(const QString &line) {
    getInstance().console(line);
}

void AppLogger::console(const QString &line) {
    if (_consoleSink) {
        _consoleSink(line);
        return;
    }
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

void AppLogger::log(LogLevel level, LogType type, const QString &message, std::optional<QString> error,
                    std::optional<QString> stackTrace) {
    QMutexLocker lock(&_mutex);
    if (!_levelFilters[idx(level)] || !_typeFilters[idx(type)])
        return;

    if (error)
        error = maskedLocked(std::move(*error));
    if (stackTrace)
        stackTrace = maskedLocked(std::move(*stackTrace));
    LogEntry entry{Clock::instance().now(), level, type, maskedLocked(message), std::move(error),
                   std::move(stackTrace)};
    auto &memory = _memoryLogs[idx(type)];
    memory.push_back(entry);
    if (memory.size() > static_cast<std::size_t>(kMemoryLimit))
        memory.pop_front();

    if (!_initialized) {
        console(entry.toString());
        return;
    }

    const QString line = entry.toString();
    auto write = [this](QFile &file, const QString &text) {
        const QByteArray bytes = text.toUtf8() + '\n';
        if (file.write(bytes) != bytes.size() || !file.flush())
            console(QStringLiteral("写入日志失败: ") + file.errorString());
    };
    if (auto &sink = _logSinks[idx(type)]) {
        write(*sink, line);
    } else if (auto &appSink = _logSinks[idx(LogType::app)]) {
        write(*appSink, line + QStringLiteral(" - LogType.") + logTypeName(type));
    } else {
        console(QStringLiteral("日志写入失败: 未找到类型 LogType.") + logTypeName(type) +
                QStringLiteral(" 对应的日志文件，且 app 日志文件也不可用"));
    }
}

AppLogger::SecretScope::SecretScope(QString secret) : _secret(std::move(secret)) {
    if (_secret.isEmpty())
        return;
    auto &logger = getInstance();
    QMutexLocker lock(&logger._mutex);
    logger._secrets.push_back(_secret);
}

AppLogger::SecretScope::~SecretScope() {
    if (_secret.isEmpty())
        return;
    auto &logger = getInstance();
    QMutexLocker lock(&logger._mutex);
    const auto held = std::find(logger._secrets.begin(), logger._secrets.end(), _secret);
    if (held != logger._secrets.end())
        logger._secrets.erase(held);
}

QString AppLogger::masked(QString text) const {
    QMutexLocker lock(&_mutex);
    return maskedLocked(std::move(text));
}

QString AppLogger::maskedLocked(QString text) const {
    for (const QString &secret : _secrets)
        text.replace(secret, QStringLiteral("***"));
    return text;
}

void AppLogger::debug(const QString &message, std::optional<QString> error) {
    log(LogLevel::debug, LogType::app, message, std::move(error), std::nullopt);
}
void AppLogger::debug(const QString &message, LogType type) {
    log(LogLevel::debug, type, message, std::nullopt, std::nullopt);
}
void AppLogger::info(const QString &message, std::optional<QString> error) {
    log(LogLevel::info, LogType::app, message, std::move(error), std::nullopt);
}
void AppLogger::info(const QString &message, LogType type) {
    log(LogLevel::info, type, message, std::nullopt, std::nullopt);
}
void AppLogger::warning(const QString &message, std::optional<QString> error) {
    log(LogLevel::warning, LogType::app, message, std::move(error), std::nullopt);
}
void AppLogger::warning(const QString &message, LogType type) {
    log(LogLevel::warning, type, message, std::nullopt, std::nullopt);
}
void AppLogger::error(const QString &message, std::optional<QString> error, std::optional<QString> stackTrace) {
    log(LogLevel::error, LogType::app, message, std::move(error), std::move(stackTrace));
}
void AppLogger::error(const QString &message, LogType type, std::optional<QString> error) {
    log(LogLevel::error, type, message, std::move(error), std::nullopt);
}

void AppLogger::debugLog(const QString &message, LogType type, std::optional<QString> error) {
    log(LogLevel::debug, type, message, std::move(error), std::nullopt);
}
void AppLogger::infoLog(const QString &message, LogType type, std::optional<QString> error) {
    log(LogLevel::info, type, message, std::move(error), std::nullopt);
}
void AppLogger::warningLog(const QString &message, LogType type, std::optional<QString> error) {
    log(LogLevel::warning, type, message, std::move(error), std::nullopt);
}
void AppLogger::errorLog(const QString &message, LogType type, std::optional<QString> error,
                         std::optional<QString> stackTrace) {
    log(LogLevel::error, type, message, std::move(error), std::move(stackTrace));
}

void AppLogger::infoStatic(const QString &message) {
    getInstance().infoLog(message, LogType::app);
}
void AppLogger::warningStatic(const QString &message) {
    getInstance().warningLog(message, LogType::app);
}
void AppLogger::errorStatic(const QString &message, std::optional<QString> error) {
    getInstance().errorLog(message, LogType::app, std::move(error));
}

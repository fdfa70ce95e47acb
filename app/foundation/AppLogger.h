#pragma once

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QString>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

enum class LogLevel { debug, info, warning, error };
enum class LogType { app, http, mihomo, subscribe, helper, core };

inline constexpr std::array kAllLogLevels{LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error};
inline constexpr std::array kAllLogTypes{LogType::app,       LogType::http,   LogType::mihomo,
                                         LogType::subscribe, LogType::helper, LogType::core};

// Lower-case names: "debug" … "error", "app" … "core".
QString logLevelName(LogLevel level);
QString logTypeName(LogType type);
std::optional<LogLevel> logLevelFromName(const QString &name);
std::optional<LogType> logTypeFromName(const QString &name);

struct LogEntry {
    QDateTime timestamp;
    LogLevel level = LogLevel::info;
    LogType type = LogType::app;
    QString message;
    std::optional<QString> error;
    std::optional<QString> stackTrace;

    // "[yyyy-MM-dd HH:mm:ss.SSS] [LEVEL] [TYPE] message[ - error][\nstack]"
    QString toString() const;
};

// The one log of the client: a file per type and day, level and type switches, the last
// lines of each type in memory, and the console until initialize() has opened the files.
// Every line is flushed as it is written, so nothing is lost at exit or in a crash.
class AppLogger {
public:
    static constexpr int kMemoryLimit = 1000;

    static AppLogger &getInstance();

    // While one lives, its secret is written as "***" in every line of the log, whoever writes
    // the line: a secret in use may come back in any tool's or peer's words. An empty secret
    // masks nothing.
    class SecretScope {
    public:
        explicit SecretScope(QString secret);
        ~SecretScope();
        SecretScope(const SecretScope &) = delete;
        SecretScope &operator=(const SecretScope &) = delete;

    private:
        QString _secret;
    };
    // The text with the secret of every living SecretScope replaced by "***".
    QString masked(QString text) const;

    // Opens today's file of every type in logDir (created 0700 when missing). Throws
    // std::runtime_error when the directory cannot be created.
    void initialize(const QString &logDir);
    // Deletes every file of the type, of every day, and reopens today's. Throws
    // std::runtime_error when a file cannot be deleted or reopened; the type's lines then go
    // to the app file.
    void cleanLogs(LogType type);

    void setMinLogLevel(LogLevel level);
    void setDefaultLogLevelFilters();
    void setLogFilter(LogType type, bool enabled);
    bool isLevelEnabled(LogLevel level) const;
    bool isTypeEnabled(LogType type) const;
    bool isInitialized() const { return _initialized; }
    QString logDir() const { return _logDir; }
    QString logFilePath(LogType type) const;

    void debug(const QString &message, std::optional<QString> error = std::nullopt);
    void debug(const QString &message, LogType type);
    void info(const QString &message, std::optional<QString> error = std::nullopt);
    void info(const QString &message, LogType type);
    void warning(const QString &message, std::optional<QString> error = std::nullopt);
    void warning(const QString &message, LogType type);
    void error(const QString &message, std::optional<QString> error = std::nullopt,
               std::optional<QString> stackTrace = std::nullopt);
    void error(const QString &message, LogType type, std::optional<QString> error = std::nullopt);

    void debugLog(const QString &message, LogType type, std::optional<QString> error = std::nullopt);
    void infoLog(const QString &message, LogType type, std::optional<QString> error = std::nullopt);
    void warningLog(const QString &message, LogType type, std::optional<QString> error = std::nullopt);
    void errorLog(const QString &message, LogType type, std::optional<QString> error = std::nullopt,
                  std::optional<QString> stackTrace = std::nullopt);

    static void infoStatic(const QString &message);
    static void warningStatic(const QString &message);
    static void errorStatic(const QString &message, std::optional<QString> error = std::nullopt);

    std::deque<LogEntry> memoryLogs(LogType type) const;

    // Prints a line on the console, wherever the log's console lines go.
    static void printConsole(const QString &line);

    // Where console lines go (standard error unless a test captures them).
    using ConsoleSink = std::function<void(const QString &)>;
    void setConsoleSink(ConsoleSink sink);
    // Back to the state of a fresh process: files closed, switches as constructed.
    void resetForTests();

private:
    AppLogger();
    void log(LogLevel level, LogType type, const QString &message, std::optional<QString> error,
             std::optional<QString> stackTrace);
    void console(const QString &line);
    QString maskedLocked(QString text) const;
    std::unique_ptr<QFile> openToday(LogType type);
    QString todayFileName(LogType type) const;

    mutable QMutex _mutex;
    std::array<std::unique_ptr<QFile>, kAllLogTypes.size()> _logSinks;
    std::array<QString, kAllLogTypes.size()> _logFiles;
    QString _logDir;
    bool _initialized = false;
    std::array<bool, kAllLogTypes.size()> _typeFilters{};
    std::array<bool, kAllLogLevels.size()> _levelFilters{};
    std::array<std::deque<LogEntry>, kAllLogTypes.size()> _memoryLogs;
    ConsoleSink _consoleSink;
    // One entry per living SecretScope (the same secret may be held twice).
    std::vector<QString> _secrets;
};

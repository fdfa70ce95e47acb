#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>

class QProcess;

// Owns the core's child process: starts it and records its pid in a pid file, tells whether it
// runs (also one left behind by an earlier run), stops it, and runs other commands for the
// engine, optionally as root through sudo. Every operation answers with a result map and logs
// its own failures; none throws.
class ProcessManager : public QObject {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;
    using ExitCallback = std::function<void(int exitCode)>;

    static inline const QString kProcessName = QStringLiteral("libclash-helper");

    struct Timings {
        // Bounds of the waits for a child to start, and for a child killed after a failed start.
        int start = 5000;
        int killed = 2000;
        int stop = 5000;
        int command = 30000;
        int privilegedCommand = 60000;
    };

    static ProcessManager &getInstance();
    static void resetForTests();
    ~ProcessManager() override;

    // {"success": true, "pid": id} or {"success": false, "error": text}.
    QCoro::Task<Json> start(QStringList arguments, QString executable, ExitCallback onExit);
    QCoro::Task<bool> isRunning();
    // A core that an earlier run left running (the pid file names a live process of this
    // executable) is stopped; a pid file that names anything else is removed. Nothing while a
    // child of this run is known.
    QCoro::Task<void> stopLeftBehind(QString executable);
    // {"success": true, "exitCode": code} or {"success": false, "error": text}.
    QCoro::Task<Json> stop(bool force = false);
    // {"success": bool, "message": text} or {"success": false, "error": text}.
    QCoro::Task<Json> killByName();
    std::optional<qint64> getPidFromFile();
    // {"success": true, "exitCode": 0, "stdout", "stderr"} or a failure map.
    QCoro::Task<Json> runCommand(QStringList arguments, QString command, bool runAsRoot = false,
                                 std::optional<QString> password = std::nullopt);

    // The pid of this run's child, or 0.
    qint64 childPid() const;
    QString pidDirectory() const;
    QString pidFilePath() const;

    const Timings &timings() const { return _timings; }
    void setTimingsForTests(const Timings &timings) { _timings = timings; }
    // Lets a test of a layer above switch off the masking of the password in a privileged
    // command's output, to show that the layer masks on its own.
    void setOutputMaskingForTests(bool masking) { _outputMasking = masking; }

private:
    ProcessManager() = default;

    struct ProcessInfo {
        QPointer<QProcess> process;
        QString pidFile;
        QString executable;
    };

    bool _preparePidDirectory(QString *error);
    bool _writePidFile(qint64 pid, QString *error);
    // Deletes the pid file when there is one, logging failurePrefix + the reason on failure and,
    // when given, removedPrefix + the path on success.
    void _removePidFile(const QString &failurePrefix, const QString &removedPrefix = {});
    QCoro::Task<bool> _processExists(qint64 pid);
    QCoro::Task<bool> _isOurCore(qint64 pid, const QString &executable);
    QCoro::Task<Json> _stopByPidFile(bool force);
    QCoro::Task<void> _stopLeftBehind(const QString &executable);
    QCoro::Task<int> _waitForExit(QProcess *process, qint64 timeoutMs);

    Timings _timings;
    bool _outputMasking = true;
    std::map<QString, ProcessInfo> _processes;
    // A child has been started and its start not yet confirmed: it counts as running.
    bool _starting = false;
};

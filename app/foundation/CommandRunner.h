#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

// One run of an outside program: an argument list (never a joined command line) and
// optional standard input. Secrets travel on standard input only.
struct CommandSpec {
    QString program;
    QStringList arguments;
    std::optional<QByteArray> standardInput;
    int timeoutMs = 30000;
};

struct CommandResult {
    // Exit status, or the negative signal number when a signal ended the program.
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
    // Set when the program could not be started at all.
    QString startError;
    bool timedOut = false;

    bool started() const { return startError.isEmpty(); }
    bool succeeded() const { return started() && !timedOut && exitCode == 0; }
    QString outputText() const { return QString::fromUtf8(standardOutput); }
    QString errorText() const { return QString::fromUtf8(standardError); }
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual QCoro::Task<CommandResult> run(CommandSpec spec) = 0;

    // The runner in force: real processes unless a test installed another.
    static CommandRunner &instance();
    // Installs a runner (nullptr restores the real one). The caller keeps ownership.
    static void setInstance(CommandRunner *runner);
};

// Runs real child processes; a program still running at its time-out is killed.
class ProcessCommandRunner final : public CommandRunner {
public:
    QCoro::Task<CommandResult> run(CommandSpec spec) override;
};

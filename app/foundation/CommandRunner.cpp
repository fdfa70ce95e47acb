#include "foundation/CommandRunner.h"

#include "foundation/Clock.h"
#include "foundation/Completer.h"

#include <QPointer>
#include <QProcess>

#include <memory>

namespace {

CommandRunner *g_runner = nullptr;

ProcessCommandRunner &processRunner() {
    static ProcessCommandRunner runner;
    return runner;
}

} // namespace

CommandRunner &CommandRunner::instance() {
    return g_runner ? *g_runner : processRunner();
}

void CommandRunner::setInstance(CommandRunner *runner) {
    g_runner = runner;
}

QCoro::Task<CommandResult> ProcessCommandRunner::run(CommandSpec spec) {
    CommandResult result;
    auto process = std::make_shared<QProcess>();
    process->setProgram(spec.program);
    process->setArguments(spec.arguments);

    // Finished, failed to start, or timed out: whichever comes first ends the wait.
    Completer<void> done;
    QObject::connect(process.get(), &QProcess::finished, process.get(), [done]() mutable { done.complete(); });
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                     [done, process = process.get(), &result](QProcess::ProcessError error) mutable {
                         if (error == QProcess::FailedToStart) {
                             result.startError = process->errorString();
                             done.complete();
                         }
                     });

    process->start();
    if (!result.startError.isEmpty()) {
        co_return result;
    }
    if (spec.standardInput) {
        process->write(*spec.standardInput);
    }
    process->closeWriteChannel();

    auto timeout = Clock::instance().schedule(spec.timeoutMs, false, [done, &result, process]() mutable {
        if (done.isCompleted())
            return;
        result.timedOut = true;
        process->kill();
    });

    co_await done;
    timeout.reset();

    if (!result.startError.isEmpty())
        co_return result;

    if (process->state() != QProcess::NotRunning) {
        // Only reachable after a time-out: the kill above is asynchronous.
        process->waitForFinished(1000);
    }
    result.standardOutput = process->readAllStandardOutput();
    result.standardError = process->readAllStandardError();
    if (process->exitStatus() == QProcess::CrashExit) {
        // On Unix QProcess keeps the terminating signal's number as the exit code of a crash.
        result.exitCode = -process->exitCode();
    } else {
        result.exitCode = process->exitCode();
    }
    co_return result;
}

#include "support/RecordingCommandRunner.h"

RecordingCommandRunner::RecordingCommandRunner(Script script) : _script(std::move(script)) {
    CommandRunner::setInstance(this);
}

RecordingCommandRunner::~RecordingCommandRunner() {
    CommandRunner::setInstance(nullptr);
}

QCoro::Task<CommandResult> RecordingCommandRunner::run(CommandSpec spec) {
    _calls.push_back(spec);
    co_return _script ? _script(spec) : exited(0);
}

CommandResult RecordingCommandRunner::exited(int code, const QByteArray &out, const QByteArray &err) {
    CommandResult result;
    result.exitCode = code;
    result.standardOutput = out;
    result.standardError = err;
    return result;
}

#pragma once

#include "foundation/CommandRunner.h"

#include <functional>
#include <vector>

// Records every command exactly as it would be run (program, argv, stdin, time-out) and
// answers from a script instead of starting anything. Installs itself for its lifetime.
class RecordingCommandRunner final : public CommandRunner {
public:
    using Script = std::function<CommandResult(const CommandSpec &)>;

    explicit RecordingCommandRunner(Script script = {});
    ~RecordingCommandRunner() override;

    QCoro::Task<CommandResult> run(CommandSpec spec) override;

    const std::vector<CommandSpec> &calls() const { return _calls; }
    void setScript(Script script) { _script = std::move(script); }

    static CommandResult exited(int code, const QByteArray &out = {}, const QByteArray &err = {});

private:
    Script _script;
    std::vector<CommandSpec> _calls;
};

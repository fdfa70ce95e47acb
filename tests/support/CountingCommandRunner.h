#pragma once

#include "foundation/CommandRunner.h"

// Runs real child processes, as the client does, and knows how many still run. A driver of
// virtual time holds still while one does: the program answers in real time, and on a busy
// machine the time-out that guards it would otherwise fire first. Installs itself for its lifetime.
class CountingCommandRunner final : public CommandRunner {
public:
    CountingCommandRunner();
    ~CountingCommandRunner() override;

    QCoro::Task<CommandResult> run(CommandSpec spec) override;

    int running() const { return _running; }

private:
    ProcessCommandRunner _real;
    int _running = 0;
};

#include "support/CountingCommandRunner.h"

CountingCommandRunner::CountingCommandRunner() {
    CommandRunner::setInstance(this);
}

CountingCommandRunner::~CountingCommandRunner() {
    CommandRunner::setInstance(nullptr);
}

QCoro::Task<CommandResult> CountingCommandRunner::run(CommandSpec spec) {
    struct Count {
        int &running;
        explicit Count(int &counter) : running(counter) { ++running; }
        ~Count() { --running; }
    } count(_running);
    auto result = co_await _real.run(std::move(spec));
    co_return result;
}

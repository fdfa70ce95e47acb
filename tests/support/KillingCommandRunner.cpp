#include "support/KillingCommandRunner.h"

#include <utility>

namespace {

CommandResult deadResult() {
    CommandResult result;
    result.startError = QStringLiteral("the client was killed");
    return result;
}

} // namespace

KillingCommandRunner::KillingCommandRunner(CommandRunner &real, QString program)
    : _real(real), _previous(&CommandRunner::instance()), _program(std::move(program)) {
    CommandRunner::setInstance(this);
}

KillingCommandRunner::~KillingCommandRunner() {
    CommandRunner::setInstance(_previous);
}

void KillingCommandRunner::arm(int nth, bool afterTheRun, std::function<void()> atKill) {
    _runs = 0;
    _killAt = nth;
    _killWhere = nullptr;
    _afterTheRun = afterTheRun;
    _atKill = std::move(atKill);
}

void KillingCommandRunner::armAt(std::function<bool(const QStringList &)> matches, bool afterTheRun,
                                 std::function<void()> atKill) {
    arm(0, afterTheRun, std::move(atKill));
    _killWhere = std::move(matches);
}

void KillingCommandRunner::disarm() {
    _killAt = 0;
    _killWhere = nullptr;
    _atKill = nullptr;
}

void KillingCommandRunner::revive() {
    _killed = false;
}

void KillingCommandRunner::kill() {
    _killed = true;
    _killAt = 0;
    _killWhere = nullptr;
    if (auto atKill = std::exchange(_atKill, nullptr))
        atKill();
}

QCoro::Task<CommandResult> KillingCommandRunner::run(CommandSpec spec) {
    if (_killed)
        co_return deadResult();
    bool killAfter = false;
    if (spec.program == _program) {
        ++_runs;
        if ((_killAt > 0 && _runs == _killAt) || (_killWhere && _killWhere(spec.arguments))) {
            if (!_afterTheRun) {
                kill();
                co_return deadResult();
            }
            killAfter = true;
        }
    }
    auto result = co_await _real.run(std::move(spec));
    if (killAfter && !_killed)
        kill();
    // A dead client never reads what its runs answered.
    if (_killed)
        co_return deadResult();
    co_return result;
}

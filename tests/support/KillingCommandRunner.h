#pragma once

#include "foundation/CommandRunner.h"

#include <QString>

#include <functional>

// Stands between the client and the programs it runs, to kill the client as SIGKILL would at a
// chosen run of one program: the run before which (or right after which) the client dies, counted
// from when the kill was armed. From the kill on, nothing the dead client asks for runs any more
// (every run answers at once as one that could not start), while the runs it had already started
// go on to their end, as processes of a killed parent do. Installs itself for its lifetime over
// the runner given, which does the real runs, and puts back the runner it found when it goes.
class KillingCommandRunner final : public CommandRunner {
public:
    KillingCommandRunner(CommandRunner &real, QString program);
    ~KillingCommandRunner() override;

    QCoro::Task<CommandResult> run(CommandSpec spec) override;

    // The client dies at the nth run of the program from now (1 is the next one): before it
    // starts, or once it has ended. atKill runs at that moment, before anything else of the client.
    void arm(int nth, bool afterTheRun, std::function<void()> atKill);
    // The client dies at the first run of the program from now whose arguments match.
    void armAt(std::function<bool(const QStringList &arguments)> matches, bool afterTheRun, std::function<void()> atKill);
    void disarm();
    bool killed() const { return _killed; }
    // A new client process: runs go through again (a kill armed for it stays armed).
    void revive();
    // Runs of the program since the last arm.
    int runs() const { return _runs; }

private:
    void kill();

    CommandRunner &_real;
    CommandRunner *_previous;
    QString _program;
    int _runs = 0;
    int _killAt = 0;
    std::function<bool(const QStringList &)> _killWhere;
    bool _afterTheRun = false;
    bool _killed = false;
    std::function<void()> _atKill;
};

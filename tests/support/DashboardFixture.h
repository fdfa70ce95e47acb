#pragma once

#include "modules/dashboard/controllers/DashboardController.h"
#include "support/CountingCommandRunner.h"
#include "support/EngineFixture.h"
#include "support/ServiceStandin.h"
#include "support/VirtualClock.h"
#include "widgets/SnackbarHost.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class MyApp;

// The dashboard controller against the real engine: the stand-in core as a child process, the
// stand-in service with a signed-in user, the networksetup stand-in, the task queue with its
// pauses shrunk, and the virtual clock for every wait of the controller.
class DashboardFixture : public EngineFixture {
protected:
    static const QString kEmail;
    static const QString kPassword;

    void SetUp() override;
    void TearDown() override;

    // Starts the core process (not its listeners) on the virtual clock.
    void bootCore();
    // Runs real events and moves the virtual clock from timer to timer until the condition
    // holds; false when it never did. Virtual time runs at most kVirtualSpeed times as fast as
    // real time, jumps at most maxStepMs at once and stands still while an outside program runs,
    // so a task's time-out is not reached while a real process (the core, a stand-in tool) is
    // still answering in real time.
    bool driveUntil(const std::function<bool()> &condition, qint64 maxStepMs = 3000, int realMs = 15000);
    static constexpr qint64 kVirtualSpeed = 3;
    // Runs real events for a moment without moving the virtual clock.
    static void settle(int realMs = 30);
    // Fires every pending timer of the virtual clock, and those they schedule, until none is left.
    void runOutClock();

    // Every line the on-screen log was given (it keeps only the last 100), without time stamps.
    QStringList logMessages() const;
    bool logged(const QString &message) const { return logMessages().contains(message); }
    int countLogged(const QString &message) const { return static_cast<int>(logMessages().count(message)); }
    // The id of every task the queue has run or runs now, in start order.
    static QStringList taskIds();
    static QStringList taskIdsWithPrefix(const QString &prefix);

    // The controller initialised (exit callback set, start-up load done), the core booted, and a
    // start from the power button that ends running, with the mixed port served (or not).
    void startRunning(bool portServed = true);
    // The power button while stopped, until the proxy runs.
    void pressStartUntilRunning();
    // The power button while running, until the stop lock has let go.
    void stopAndSettle();
    // The last value each web, secure-web and SOCKS state option of a network service was set to.
    QStringList proxyStates() const;
    // A stopped proxy: nothing runs, no poll is left, the traffic and status lines are cleared,
    // the core's listeners are down and every proxy of every network service is off.
    void expectEverythingOff();
    // The virtual time of the last line with this message, -1 when there is none.
    qint64 loggedAt(const QString &message) const;
    // Every line of the on-screen log with its virtual time, for a failure's message.
    QString dump() const;

    // The shell's dialog and snackbar layers over a 500×920 root view, for the dialogs the
    // controller opens.
    void startShell();
    // The dashboard page over the fixture's controller, as the shell's current page (the shell
    // started when it is not yet), for screenshots of what the user sees.
    void showDashboardPage();
    // The texts of the labels in the top dialog; empty when none is open.
    QStringList dialogTexts() const;
    // Clicks the button with this text in the top dialog; false when there is none.
    bool clickDialogButton(const QString &text);
    const std::vector<SnackbarHost::Request> &snackbars() const { return SnackbarHost::history(); }
    // Moves the virtual clock on, snackbar by snackbar, until the shell shows one with this
    // message; false when it never comes.
    bool untilSnackbarShows(const QString &message);
    // The snackbars asked for with this title.
    std::vector<SnackbarHost::Request> snackbarsTitled(const QString &title) const;

    VirtualClock clock;
    std::optional<VirtualClock::Scope> clockScope;
    // Every outside program the engine runs, counted while it runs (see driveUntil).
    std::optional<CountingCommandRunner> commands;
    ServiceStandin service;
    std::unique_ptr<DashboardController> dashboard;
    QStringList everyLogLine;
    // The virtual time of each line, in milliseconds of the monotonic clock.
    QList<qint64> everyLogTime;
    std::unique_ptr<QWidget> _root;
    MyApp *_app = nullptr;
    QPointer<QWidget> _dashboardPage;
    bool _lentToContainer = false;
};

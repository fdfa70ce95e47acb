#pragma once

#include "support/DashboardFixture.h"
#include "support/FakeHost.h"
#include "support/KillingCommandRunner.h"
#include "support/NetworksetupMachine.h"
#include "support/ProxyOrderEvent.h"
#include "support/ProxyOrderUser.h"
#include "support/SurvivingCore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <set>
#include <vector>

class AppInitializer;

// Plays orders of events around the system proxy (what the user does in System Settings, what
// the client does: start, stop, the system-proxy switch, an automatic restart, quit, the next
// start; and faults: a kill at any networksetup run, a run that fails, "** Error" at status 0)
// against the real client objects (start-up sequence, dashboard, task queue, system proxy) over
// the stand-in core and the networksetup stand-in, on the virtual clock. After every clear the
// client finishes (stop, switch-off, quit, next start), each service's three proxies, bypass
// list and automatic proxy are the user's latest choice; a service a clear could not give back
// is kept in the record and, where there is a screen, named by a warning.
class ProxyOrderFixture : public DashboardFixture {
public:
    // An order that lost the user's settings, as the property test found and shrank it, kept as
    // it is: the quit and the next start follow it as in every order.
    struct FoundOrder {
        const char *what;
        std::vector<ProxyOrderEvent> events;
    };

    ProxyOrderFixture();
    ~ProxyOrderFixture() override;

protected:
    using Kind = ProxyOrderEvent::Kind;
    using Machine = NetworksetupMachine;

    struct Outcome {
        bool failed = false;
        QString why;
        QStringList trace;
        int checks = 0;
    };

    void SetUp() override;
    void TearDown() override;

    // Plays the order from the planted machine and a first start, then quits and starts again.
    // Kinds in leftOut are skipped.
    Outcome play(const std::vector<ProxyOrderEvent> &order);
    // Drops runs of events, halving their length, while the order still fails, within
    // RUVENA_PROPERTY_SHRINK_MS of real time (40 s unless set); outcome becomes the shortest's.
    std::vector<ProxyOrderEvent> shrink(std::vector<ProxyOrderEvent> order, Outcome *outcome);
    // Each order holds; a failure names the order, its trace and why.
    void expectOrdersHold(const std::vector<FoundOrder> &orders);

    std::set<Kind> leftOut;

private:
    // A client process: its start-up sequence, then the dashboard's start-up load.
    void boot();
    // The client process ends: after a quit, or killed (nothing of it runs any more).
    void drop();
    void makeDashboard();
    // Drives the client until nothing of it is under way any more, or it was killed.
    void untilIdle();
    // Drives the client until the task has ended. The virtual clock holds still while a
    // networksetup run is under way, so no run's time-out comes before the run on a busy machine.
    template<typename T>
    void runDriven(QCoro::Task<T> task);
    bool idle() const;

    void faultStep(const ProxyOrderEvent &event, Outcome &outcome);
    void clientStep(const ProxyOrderEvent &event, Outcome &outcome);
    void clientStep(Kind kind, Outcome &outcome) { clientStep(ProxyOrderEvent{kind}, outcome); }
    // Another program of the user's wants to listen on the mixed port (or ends): it takes the port
    // whenever nothing else holds it, until it ends.
    void otherProgramStep(bool listens, Outcome &outcome);
    bool takePortForOtherProgram(Outcome &outcome);
    // At the kill: the killed run's core lives on where it was listening.
    void noteSurvivingCore();
    // A service that differs from the user's choice only because a clear left alone what points
    // at the port another program serves: no client can tell that from the user's own proxy.
    bool keptForOtherProgram(const Machine::Service &actual) const;
    // The check after a clear; screen: the client is there to show a warning.
    void check(const QString &when, std::size_t snackbarsBefore, bool screen, Outcome &outcome);
    // The record keeps an entry for the service, by its name or, renamed since, by its device.
    bool recordHolds(const Machine::Service &service) const;
    std::optional<nlohmann::ordered_json> recordEntry(const Machine::Service &service) const;
    // The state the record says a give-back begun on this proxy is to leave it in.
    std::optional<Machine::Proxy> pendingGiveBack(const Machine::Service &service, int kind) const;

    std::unique_ptr<FakeHost> _host;
    std::optional<Machine> _machine;
    std::optional<ProxyOrderUser> _user;
    std::optional<KillingCommandRunner> _runner;
    std::unique_ptr<AppInitializer> _initializer;
    bool _up = false;
    // Services a fault was planted on for the client's next step.
    QStringList _faulted;
    std::optional<ProxyOrderEvent> _kill;
    // A fault was planted for the client's next step.
    bool _faultPlanted = false;
    // The last clear the client finished had no fault planted on it.
    bool _cleanSinceFault = true;
    // The record as it was on disk when the client was killed.
    std::optional<QByteArray> _recordAtKill;
    // The killed run's core, started again as the kill left it (its port, if it was listening),
    // and the one that lives on since.
    struct Survivor {
        QString executable;
        QString pidFile;
        std::optional<int> port;
    };
    std::optional<Survivor> _survivorToStart;
    SurvivingCore _survivor;
    // Another program on the mixed port, and whether it waits for the port while the client holds it.
    QTcpServer _otherProgram;
    bool _otherProgramWants = false;
};

// Whatever the order of events, the user's own network settings come back: random orders of what
// the user does in System Settings, what the client does (start, stop, the system-proxy switch, an
// automatic restart, quit, the next start) and faults (a kill at any networksetup run, a run that
// fails, "** Error" at status 0) are played against the real client objects (start-up sequence,
// dashboard, task queue, system proxy) over the stand-in core and the networksetup stand-in, on
// the virtual clock. After every clear the client finishes (stop, switch-off, quit, next start),
// each service's three proxies, bypass list and automatic proxy are the user's latest choice;
// a service a clear could not give back is kept in the record and, where there is a screen,
// named by a warning.
//
// Seeded: RUVENA_PROPERTY_SEEDS is a number of random seeds ("200") or a list ("7,19,23");
// RUVENA_PROPERTY_LENGTH the events per order. A failing order is shrunk (events dropped while it
// still fails) and printed with its seed.

#include "desktop/AppWindowExtManager.h"
#include "desktop/TrayManagerWrapper.h"
#include "desktop/proxy/ProxyManager.h"
#include "engine/manager/ClashManager.h"
#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "foundation/ShutdownFlag.h"
#include "startup/AppInitializer.h"
#include "support/CoreTimings.h"
#include "support/DashboardFixture.h"
#include "support/FakeHost.h"
#include "support/KillingCommandRunner.h"
#include "support/NetworksetupMachine.h"
#include "support/ProxyOrderEvent.h"
#include "support/StandinJournal.h"
#include "support/VirtualTime.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <random>
#include <set>

namespace {

using Kind = ProxyOrderEvent::Kind;
using Machine = NetworksetupMachine;

// Event kinds left out of the orders, each until the fix it waits for has landed.
const std::set<Kind> kKindsSwitchedOff{};

// The seeds CI plays, and the length of each order.
const std::vector<std::uint64_t> kCiSeeds{1, 2, 3, 4, 5, 6, 7, 8};
constexpr int kDefaultLength = 14;
// Shrinking stops after this much real time (RUVENA_PROPERTY_SHRINK_MS) and prints the
// shortest order found so far: in CI the whole test stays within its time-out.
constexpr qint64 kShrinkBudgetMs = 40000;

const QString kLoopback = QStringLiteral("127.0.0.1");
// The user's own local proxy: 127.0.0.1, but never a port of the client.
constexpr int kUsersLocalPort = 3128;

struct Server {
    const char *host;
    int port;
};
const Server kServers[] = {{"10.0.0.1", 3128}, {"10.0.0.2", 8080}, {"proxy.example", 80}, {"127.0.0.1", kUsersLocalPort}};
const QList<QStringList> kBypassLists{{QStringLiteral("newer.example")},
                                      {},
                                      {QStringLiteral("*.local"), QStringLiteral("169.254/16")},
                                      {QStringLiteral("intranet.example"), QStringLiteral("10.0.0.0/8")}};
const QStringList kNewServices{QStringLiteral("Thunderbolt Bridge"), QStringLiteral("iPhone USB"),
                               QStringLiteral("Ethernet 2"), QStringLiteral("VPN (Work)")};
const QStringList kFaultOptions{
    QStringLiteral("-getwebproxy"),       QStringLiteral("-getsecurewebproxy"),      QStringLiteral("-getsocksfirewallproxy"),
    QStringLiteral("-getproxybypassdomains"), QStringLiteral("-setwebproxy"),      QStringLiteral("-setsecurewebproxy"),
    QStringLiteral("-setsocksfirewallproxy"), QStringLiteral("-setwebproxystate"), QStringLiteral("-setsecurewebproxystate"),
    QStringLiteral("-setsocksfirewallproxystate"), QStringLiteral("-setproxybypassdomains")};

// The machine as the user left it before the client ever ran: a LAN proxy on web and secure web
// with a bypass list of their own and PAC on; a web proxy set up but switched off; a service
// that is not active.
std::vector<Machine::Service> plantedMachine() {
    Machine::Service wifi;
    wifi.name = QStringLiteral("Wi-Fi");
    wifi.proxies[0] = {true, QStringLiteral("10.0.0.1"), 3128};
    wifi.proxies[1] = {true, QStringLiteral("10.0.0.1"), 3128};
    wifi.bypass = {QStringLiteral("*.local"), QStringLiteral("169.254/16"), QStringLiteral("intranet.example")};
    wifi.autoProxy = true;
    Machine::Service ethernet;
    ethernet.name = QStringLiteral("Ethernet");
    ethernet.proxies[0] = {false, QStringLiteral("10.0.0.2"), 8080};
    ethernet.autoProxy = true;
    Machine::Service bluetooth;
    bluetooth.name = QStringLiteral("Bluetooth PAN");
    bluetooth.active = false;
    return {wifi, ethernet, bluetooth};
}

bool pointsAtClient(const Machine::Proxy &proxy) {
    return proxy.server == kLoopback && proxy.port != kUsersLocalPort;
}

// One proxy as the user chose it. An off proxy whose server was never set may keep whatever
// server the client gave it: the tool cannot empty a server, and off it carries nothing.
bool asChosen(const Machine::Proxy &chosen, const Machine::Proxy &actual) {
    if (chosen.enabled)
        return actual == chosen;
    if (actual.enabled)
        return false;
    if (chosen.server.isEmpty())
        return actual.server.isEmpty() || pointsAtClient(actual);
    return actual.server == chosen.server && actual.port == chosen.port;
}

bool asChosen(const Machine::Service &chosen, const Machine::Service &actual) {
    for (int k = 0; k < Machine::kKinds; ++k)
        if (!asChosen(chosen.proxies[k], actual.proxies[k]))
            return false;
    return chosen.bypass == actual.bypass && chosen.autoProxy == actual.autoProxy;
}

std::vector<std::uint64_t> seedsToPlay() {
    const QByteArray asked = qgetenv("RUVENA_PROPERTY_SEEDS").trimmed();
    if (asked.isEmpty())
        return kCiSeeds;
    std::vector<std::uint64_t> seeds;
    if (!asked.contains(',')) {
        // A count: that many fresh seeds.
        std::mt19937_64 random(std::random_device{}());
        for (int i = asked.toInt(); i > 0; --i)
            seeds.push_back(random() % 1000000000ULL);
        return seeds;
    }
    for (const QByteArray &seed : asked.split(','))
        if (!seed.trimmed().isEmpty())
            seeds.push_back(seed.trimmed().toULongLong());
    return seeds;
}

// The kinds switched off here, and those RUVENA_PROPERTY_SKIP names ("userSwitchesProxy,restart"),
// to look for other faults past one that is known.
std::set<Kind> kindsLeftOut() {
    std::set<Kind> kinds = kKindsSwitchedOff;
    for (const QString &name : qEnvironmentVariable("RUVENA_PROPERTY_SKIP").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const std::optional<Kind> kind = ProxyOrderEvent::kindNamed(name.trimmed());
        if (kind)
            kinds.insert(*kind);
        else
            ADD_FAILURE() << "RUVENA_PROPERTY_SKIP: no event kind " << name.toStdString();
    }
    return kinds;
}

int orderLength() {
    const int asked = qEnvironmentVariableIntValue("RUVENA_PROPERTY_LENGTH");
    return asked > 0 ? asked : kDefaultLength;
}

} // namespace

class SystemProxyOrderPropertyTest : public DashboardFixture {
protected:
    struct Outcome {
        bool failed = false;
        QString why;
        QStringList trace;
        int checks = 0;
    };

    void SetUp() override {
        DashboardFixture::SetUp();
        _host = std::make_unique<FakeHost>();
        _host->serve(QStringLiteral("tray_manager"));
        _host->serve(QStringLiteral("window_manager"));
        _machine.emplace(QDir(rootDir()).filePath(QStringLiteral("tools/standin-state/networksetup")));
        _runner.emplace(*commands, SystemTools::instance().networksetup);
        dashboard.reset();
    }
    void TearDown() override {
        drop();
        _runner.reset();
        _host.reset();
        DashboardFixture::TearDown();
    }

    Outcome play(const std::vector<ProxyOrderEvent> &order);
    std::vector<ProxyOrderEvent> shrink(std::vector<ProxyOrderEvent> order, Outcome *outcome);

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
    void runDriven(QCoro::Task<T> task) {
        event_wait_detail::Outcome<T> outcome;
        auto running = event_wait_detail::runInto(std::move(task), &outcome, static_cast<QEventLoop *>(nullptr));
        if (!driveUntil([&] { return outcome.done; }, 3000, 60000))
            ADD_FAILURE() << "the client's start-up or quit never ended:\n" << dump().toStdString();
    }
    bool idle() const;

    void userStep(const ProxyOrderEvent &event, Outcome &outcome);
    void faultStep(const ProxyOrderEvent &event, Outcome &outcome);
    void clientStep(Kind kind, Outcome &outcome);
    // The check after a clear; screen: the client is there to show a warning.
    void check(const QString &when, std::size_t snackbarsBefore, bool screen, Outcome &outcome);
    QStringList recordedServices() const;
    Machine::Service &chosen(int pick) { return _choice[static_cast<std::size_t>(pick) % _choice.size()]; }
    std::optional<Machine::Service> onMachine(const QString &name) const;

    std::unique_ptr<FakeHost> _host;
    const std::set<Kind> _leftOut = kindsLeftOut();
    std::optional<Machine> _machine;
    std::optional<KillingCommandRunner> _runner;
    std::unique_ptr<AppInitializer> _initializer;
    bool _up = false;
    // Every service's settings as the user last chose them.
    std::vector<Machine::Service> _choice;
    // Services a fault was planted on for the client's next step.
    QStringList _faulted;
    std::optional<ProxyOrderEvent> _kill;
    // The record as it was on disk when the client was killed.
    std::optional<QByteArray> _recordAtKill;
};

void SystemProxyOrderPropertyTest::makeDashboard() {
    dashboard = std::make_unique<DashboardController>();
    dashboard->logs.subscribe(dashboard.get(), [this] {
        everyLogLine << dashboard->logs().last();
        everyLogTime << clock.monotonicMs();
    });
}

void SystemProxyOrderPropertyTest::boot() {
    ShutdownFlag::resetForTests();
    _runner->revive();
    ServiceTaskManager::getInstance().resetForTests();
    ProxyManager::resetForTests();
    TrayManagerWrapper::resetForTests();
    AppWindowExtManager::resetForTests();
    ClashService::resetForTests();
    ProcessManager::resetForTests();
    ClashManager &clash = ClashManager::getInstance();
    clash.resetForTests();
    clash.timings().tunStopPauseMs = 10;
    clash.timings().tunStartPauseMs = 10;
    clash.timings().tunRetryUnitMs = 10;
    clash.timings().listenerReleaseMs = 10;
    clash.timings().streamSinkPauseMs = 10;
    // A fresh process: constructing the start-up sequence creates the engine's services anew.
    _initializer = std::make_unique<AppInitializer>();
    useShortCoreTimings(1500, 5000);
    ClashService::Timings timings = ClashService::getInstance().timings();
    timings.reply = 600000;
    ClashService::getInstance().setTimingsForTests(timings);
    runDriven(_initializer->initialize());
    _up = true;
    if (_runner->killed())
        return;
    makeDashboard();
    dashboard->onInit();
    untilIdle();
}

void SystemProxyOrderPropertyTest::drop() {
    _up = false;
    dashboard.reset();
    try {
        runOnVirtualTime(clock, ServiceTaskManager::getInstance().shutdown(), ServiceTaskManager::kShutdownWaitMs, 15000);
    } catch (const std::exception &error) {
        ADD_FAILURE() << "the task queue did not shut down: " << error.what();
    }
    // What the process still had under way runs out, without doing anything on the machine.
    for (int fired = 0; fired < 300; ++fired) {
        const auto next = clock.msUntilNextTimer();
        if (!next && commands->running() == 0)
            break;
        if (next)
            clock.advance(*next);
        settle(1);
    }
    waitUntil([this] { return commands->running() == 0; }, 10000);
    // The core goes with the process.
    ProcessManager::resetForTests();
    ClashService::resetForTests();
    _initializer.reset();
    TrayManagerWrapper::resetForTests();
    AppWindowExtManager::resetForTests();
    ProxyManager::resetForTests();
    if (_recordAtKill) {
        // Nothing a dead process did after its kill is on the disk.
        const QString path = ProxyManager::recordPath();
        QFile::remove(path);
        if (!_recordAtKill->isNull()) {
            QFile file(path);
            if (file.open(QIODevice::WriteOnly)) {
                file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
                file.write(*_recordAtKill);
            }
        }
        _recordAtKill.reset();
    }
}

bool SystemProxyOrderPropertyTest::idle() const {
    // A queued task keeps the queue processing until it has run: a clear queued by a detached
    // step is not yet among the running tasks.
    if (commands->running() > 0 || ServiceTaskManager::getInstance().isProcessing())
        return false;
    if (!dashboard)
        return true;
    return !dashboard->isInitializing() && !dashboard->isStartingOrRestarting() && !dashboard->isStopping() &&
           !dashboard->stopInProgress() && !dashboard->sysProxyToggleLock();
}

void SystemProxyOrderPropertyTest::untilIdle() {
    // Idle at a few looks in a row: a step may queue its next task on a later turn.
    int quietLooks = 0;
    const bool settled = driveUntil(
        [&] {
            if (_runner->killed())
                return true;
            quietLooks = idle() ? quietLooks + 1 : 0;
            return quietLooks >= 4;
        },
        3000, 60000);
    if (!settled)
        ADD_FAILURE() << "the client never came to rest:\n" << dump().toStdString();
}

std::optional<Machine::Service> SystemProxyOrderPropertyTest::onMachine(const QString &name) const {
    for (const Machine::Service &service : _machine->read())
        if (service.name == name)
            return service;
    return std::nullopt;
}

QStringList SystemProxyOrderPropertyTest::recordedServices() const {
    QFile file(ProxyManager::recordPath());
    QStringList names;
    if (!file.open(QIODevice::ReadOnly))
        return names;
    const auto json = nlohmann::ordered_json::parse(file.readAll().toStdString(), nullptr, false);
    if (json.is_object() && json.contains("services") && json["services"].is_array())
        for (const auto &entry : json["services"])
            if (entry.is_object() && entry.contains("name") && entry["name"].is_string())
                names << QString::fromStdString(entry["name"].get<std::string>());
    return names;
}

void SystemProxyOrderPropertyTest::check(const QString &when, std::size_t snackbarsBefore, bool screen, Outcome &outcome) {
    ++outcome.checks;
    const QStringList recorded = recordedServices();
    for (const Machine::Service &choice : _choice) {
        const std::optional<Machine::Service> actual = onMachine(choice.name);
        if (!actual) {
            outcome.failed = true;
            outcome.why = when + QStringLiteral(": service gone: ") + choice.name;
            return;
        }
        if (asChosen(choice, *actual))
            continue;
        const QString difference = when + QStringLiteral(":\n  machine: ") + Machine::describe(*actual) +
                                   QStringLiteral("\n  user's choice: ") + Machine::describe(choice);
        if (!_faulted.contains(choice.name)) {
            outcome.failed = true;
            outcome.why = difference;
            return;
        }
        // A fault kept this clear from finishing here: the record must keep the service for the
        // next clear, and the screen must say so.
        if (!recorded.contains(choice.name)) {
            outcome.failed = true;
            outcome.why = difference + QStringLiteral("\n  and the record no longer holds it");
            return;
        }
        bool warned = false;
        for (std::size_t i = snackbarsBefore; i < snackbars().size(); ++i)
            warned = warned || snackbars()[i].message.contains(choice.name);
        if (screen && !warned) {
            outcome.failed = true;
            outcome.why = difference + QStringLiteral("\n  and no warning names it");
            return;
        }
        // The switch shows what the machine still does, so that switching it off clears again.
        if (screen && dashboard && !dashboard->systemProxyEnabled()) {
            outcome.failed = true;
            outcome.why = difference + QStringLiteral("\n  and the system-proxy switch shows off");
            return;
        }
    }
}

void SystemProxyOrderPropertyTest::userStep(const ProxyOrderEvent &event, Outcome &outcome) {
    QString what;
    Machine::Service &choice = chosen(event.service);
    std::optional<Machine::Service> actual = onMachine(choice.name);
    if (!actual)
        return;
    const QString kind = QString::fromLatin1(Machine::kKindNames[static_cast<std::size_t>(event.proxy)]);
    auto &proxy = actual->proxies[static_cast<std::size_t>(event.proxy)];
    auto &chosenProxy = choice.proxies[static_cast<std::size_t>(event.proxy)];
    switch (event.kind) {
    case Kind::userSetsProxy: {
        const Server &server = kServers[event.pick % 4];
        proxy = {event.flag, QString::fromLatin1(server.host), server.port};
        chosenProxy = proxy;
        what = QStringLiteral("sets ") + kind + QStringLiteral(" to ") + (event.flag ? QStringLiteral("on ") : QStringLiteral("off ")) +
               proxy.server + QLatin1Char(':') + QString::number(proxy.port);
        break;
    }
    case Kind::userSwitchesProxy:
        if (event.flag) {
            // Only a server of the user's own can be switched on by hand: one still pointing at
            // the client would be the user choosing a port nobody serves.
            if (proxy.server.isEmpty() || pointsAtClient(proxy))
                return;
            proxy.enabled = true;
            chosenProxy = proxy;
        } else {
            proxy.enabled = false;
            if (pointsAtClient(proxy))
                chosenProxy.enabled = false;
            else
                chosenProxy = proxy;
        }
        what = QStringLiteral("switches ") + kind + (event.flag ? QStringLiteral(" on") : QStringLiteral(" off"));
        break;
    case Kind::userTypesBypass:
        actual->bypass = kBypassLists[event.pick % 4];
        choice.bypass = actual->bypass;
        what = QStringLiteral("types bypass [") + actual->bypass.join(QLatin1Char(',')) + QLatin1Char(']');
        break;
    case Kind::userSetsActive:
        _machine->setActive(choice.name, event.flag);
        choice.active = event.flag;
        outcome.trace << QStringLiteral("user: ") + choice.name + (event.flag ? QStringLiteral(" made active") : QStringLiteral(" made inactive"));
        return;
    case Kind::userAddsService: {
        Machine::Service added;
        added.name = kNewServices[event.pick % 4];
        if (onMachine(added.name))
            return;
        _machine->add(added);
        _choice.push_back(added);
        outcome.trace << QStringLiteral("user: adds ") + added.name;
        return;
    }
    case Kind::userRemovesService: {
        if (_choice.size() <= 1)
            return;
        const QString name = choice.name;
        _machine->remove(name);
        std::erase_if(_choice, [&](const Machine::Service &s) { return s.name == name; });
        outcome.trace << QStringLiteral("user: removes ") + name;
        return;
    }
    case Kind::userSwitchesPac:
        actual->autoProxy = event.flag;
        choice.autoProxy = event.flag;
        what = QStringLiteral("switches PAC ") + (event.flag ? QStringLiteral("on") : QStringLiteral("off"));
        break;
    default:
        return;
    }
    _machine->write(*actual);
    outcome.trace << QStringLiteral("user: ") + choice.name + QLatin1Char(' ') + what;
}

void SystemProxyOrderPropertyTest::faultStep(const ProxyOrderEvent &event, Outcome &outcome) {
    const QString service = chosen(event.service).name;
    const QString option = kFaultOptions[event.pick % kFaultOptions.size()];
    switch (event.kind) {
    case Kind::killAtRun:
        _kill = event;
        outcome.trace << QStringLiteral("fault: kill at networksetup run ") + QString::number(event.pick) +
                             (event.flag ? QStringLiteral(", after it") : QStringLiteral(", before it"));
        return;
    case Kind::failOnce:
        _machine->failOnce(option, service);
        // Failed twice, the run's own retry fails too.
        if (event.flag) {
            _machine->failOnce(option, service);
            _faulted << service;
        }
        outcome.trace << QStringLiteral("fault: ") + option + QLatin1Char(' ') + service +
                             (event.flag ? QStringLiteral(" fails twice") : QStringLiteral(" fails once"));
        return;
    case Kind::errorAtStatusZero:
        _machine->errorAtStatusZero(option, service);
        _faulted << service;
        outcome.trace << QStringLiteral("fault: ") + option + QLatin1Char(' ') + service + QStringLiteral(" prints ** Error at status 0");
        return;
    case Kind::serviceFails:
        _machine->failService(service);
        _faulted << service;
        outcome.trace << QStringLiteral("fault: every run on ") + service + QStringLiteral(" fails");
        return;
    default:
        return;
    }
}

void SystemProxyOrderPropertyTest::clientStep(Kind kind, Outcome &outcome) {
    // A client that is not running can only be started.
    if (!_up)
        kind = Kind::startUp;
    const bool running = _up && dashboard && dashboard->isProxyRunning();
    const bool switchOn = _up && dashboard && dashboard->systemProxyEnabled();
    bool done = true;
    switch (kind) {
    case Kind::start: done = !running; break;
    case Kind::stop: done = running; break;
    case Kind::switchOff: done = switchOn; break;
    case Kind::switchOn: done = running && !switchOn; break;
    case Kind::restart: done = running; break;
    case Kind::startUp: done = !_up; break;
    default: break;
    }
    if (!done)
        return;
    if (_kill) {
        _runner->arm(_kill->pick, _kill->flag, [this] {
            QFile file(ProxyManager::recordPath());
            _recordAtKill = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        });
        _kill.reset();
    }
    const std::size_t snackbarsBefore = snackbars().size();
    QString name;
    bool checked = false;
    bool screen = true;
    switch (kind) {
    case Kind::start:
        name = QStringLiteral("start");
        dashboard->startProxy();
        untilIdle();
        break;
    case Kind::stop:
        name = QStringLiteral("stop");
        dashboard->stopProxy();
        untilIdle();
        checked = true;
        break;
    case Kind::switchOff:
        name = QStringLiteral("system proxy switched off");
        dashboard->toggleSystemProxy(false);
        untilIdle();
        checked = true;
        break;
    case Kind::switchOn:
        name = QStringLiteral("system proxy switched on");
        dashboard->toggleSystemProxy(true);
        untilIdle();
        break;
    case Kind::restart: {
        name = QStringLiteral("core dies, automatic restart");
        const qint64 pid = ProcessManager::getInstance().childPid();
        if (pid > 0)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        // The exit is noticed on a later turn: wait for the restart to begin, then to end.
        driveUntil([&] { return _runner->killed() || dashboard->isStartingOrRestarting() || !dashboard->isProxyRunning(); },
                   3000, 10000);
        untilIdle();
        break;
    }
    case Kind::quit:
        name = QStringLiteral("quit");
        runDriven(_initializer->saveAndCleanup());
        if (!_runner->killed())
            drop();
        checked = true;
        screen = false;
        break;
    case Kind::startUp:
        name = QStringLiteral("next start");
        boot();
        checked = true;
        break;
    default:
        break;
    }
    const int runs = _runner->runs();
    _runner->disarm();
    if (_runner->killed()) {
        outcome.trace << QStringLiteral("client: ") + name + QStringLiteral(" -- killed at run ") + QString::number(runs);
        drop();
    } else {
        QString state;
        if (dashboard)
            state = dashboard->isProxyRunning() ? QStringLiteral(" [running") : QStringLiteral(" [stopped");
        if (dashboard)
            state += dashboard->systemProxyEnabled() ? QStringLiteral(", switch on]") : QStringLiteral(", switch off]");
        outcome.trace << QStringLiteral("client: ") + name + state + (checked ? QStringLiteral(" (checked)") : QString());
        if (checked)
            check(QStringLiteral("after ") + name, snackbarsBefore, screen, outcome);
    }
    _machine->heal();
    _faulted.clear();
}

SystemProxyOrderPropertyTest::Outcome SystemProxyOrderPropertyTest::play(const std::vector<ProxyOrderEvent> &order) {
    Outcome outcome;
    drop();
    _choice = plantedMachine();
    _machine->reset(_choice);
    QFile::remove(ProxyManager::recordPath());
    _faulted.clear();
    _kill.reset();
    SnackbarHost::clearHistory();
    boot();
    for (const ProxyOrderEvent &event : order) {
        if (_leftOut.contains(event.kind))
            continue;
        if (event.isClientStep())
            clientStep(event.kind, outcome);
        else if (event.isFault())
            faultStep(event, outcome);
        else
            userStep(event, outcome);
        if (outcome.failed || HasFatalFailure())
            break;
    }
    // Every order ends with a quit and the next start, each a clear of its own.
    if (!outcome.failed && _up)
        clientStep(Kind::quit, outcome);
    if (!outcome.failed)
        clientStep(Kind::startUp, outcome);
    if (!outcome.failed && !_up)
        clientStep(Kind::startUp, outcome);
    drop();
    return outcome;
}

std::vector<ProxyOrderEvent> SystemProxyOrderPropertyTest::shrink(std::vector<ProxyOrderEvent> order, Outcome *outcome) {
    QElapsedTimer spent;
    spent.start();
    const qint64 budget = qEnvironmentVariableIsSet("RUVENA_PROPERTY_SHRINK_MS")
                              ? qEnvironmentVariableIntValue("RUVENA_PROPERTY_SHRINK_MS")
                              : kShrinkBudgetMs;
    // Drop runs of events, halving their length, while the order still fails.
    for (std::size_t chunk = std::max<std::size_t>(order.size() / 2, 1); chunk >= 1; chunk /= 2) {
        for (std::size_t from = 0; from + chunk <= order.size() && spent.elapsed() < budget;) {
            std::vector<ProxyOrderEvent> shorter = order;
            shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(from),
                          shorter.begin() + static_cast<std::ptrdiff_t>(from + chunk));
            Outcome tried = play(shorter);
            if (tried.failed) {
                order = shorter;
                *outcome = tried;
            } else {
                from += chunk;
            }
        }
        if (chunk == 1)
            break;
    }
    return order;
}

// Orders that lost the user's settings, as the property test found and shrank them, kept as they
// are: each quit and next start follows them as in every order.
struct FoundOrder {
    const char *what;
    std::vector<ProxyOrderEvent> events;
};

const FoundOrder kFoundOrders[] = {
    {"a proxy set up but switched off, given back by its server run; the switch-off after it prints \"** Error\"",
     {{Kind::start, 5, 2, 55, true}, {Kind::errorAtStatusZero, 1, 2, 40, false}}},
    {"the user switches the client's web proxy off by hand before the quit",
     {{Kind::start, 4, 0, 51, false}, {Kind::userSwitchesProxy, 4, 0, 25, false}}},
    {"the user types a bypass list while the client runs",
     {{Kind::start, 4, 1, 58, false}, {Kind::userTypesBypass, 4, 0, 4, false}}},
    {"the client is killed at its stop; the user types a bypass list before the next start",
     {{Kind::start, 0, 0, 0, false},
      {Kind::killAtRun, 0, 0, 1, false},
      {Kind::stop, 0, 0, 0, false},
      {Kind::userTypesBypass, 0, 0, 0, false}}},
    {"a service made inactive while the client runs", {{Kind::start, 5, 1, 11, false}, {Kind::userSetsActive, 3, 1, 42, false}}},
    {"the quit and then the next start's restore cannot write Wi-Fi",
     {{Kind::start, 3, 1, 14, true},
      {Kind::errorAtStatusZero, 0, 0, 49, false},
      {Kind::quit, 0, 0, 54, true},
      {Kind::errorAtStatusZero, 3, 0, 16, false}}},
};

TEST_F(SystemProxyOrderPropertyTest, TheOrdersThatLostTheUsersSettingsGiveThemBack) {
    for (const FoundOrder &found : kFoundOrders) {
        const Outcome outcome = play(found.events);
        EXPECT_FALSE(outcome.failed) << found.what << ":\n  " << outcome.trace.join(QStringLiteral("\n  ")).toStdString()
                                     << "\nfailed " << outcome.why.toStdString();
        if (HasFatalFailure())
            return;
    }
}

TEST_F(SystemProxyOrderPropertyTest, EveryOrderGivesTheUserBackTheirOwnSettings) {
    const int length = orderLength();
    QElapsedTimer spent;
    spent.start();
    int played = 0;
    int checks = 0;
    for (const std::uint64_t seed : seedsToPlay()) {
        const std::vector<ProxyOrderEvent> order = ProxyOrderEvent::randomOrder(seed, length);
        Outcome outcome = play(order);
        ++played;
        checks += outcome.checks;
        if (HasFatalFailure())
            return;
        if (qEnvironmentVariableIsSet("RUVENA_PROPERTY_TRACE"))
            std::cout << "seed " << seed << ":\n  " << outcome.trace.join(QStringLiteral("\n  ")).toStdString() << std::endl;
        if (!outcome.failed)
            continue;
        const std::vector<ProxyOrderEvent> shortest = shrink(order, &outcome);
        QStringList events;
        for (const ProxyOrderEvent &event : shortest)
            events << QStringLiteral("  ") + event.describe();
        ADD_FAILURE() << "seed " << seed << " (length " << length << "), shrunk to " << shortest.size() << " events:\n"
                      << events.join(QLatin1Char('\n')).toStdString() << "\nas played:\n  "
                      << outcome.trace.join(QStringLiteral("\n  ")).toStdString() << "\nfailed " << outcome.why.toStdString();
        // CI's seeds stop at the first failure, within the test's time-out; seeds asked for all run.
        if (qgetenv("RUVENA_PROPERTY_SEEDS").isEmpty())
            break;
    }
    std::cout << "[ property ] " << played << " orders of " << length << " events, " << checks << " checks, "
              << spent.elapsed() << " ms" << std::endl;
}

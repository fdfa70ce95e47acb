#include "support/ProxyOrderFixture.h"

#include "desktop/AppWindowExtManager.h"
#include "desktop/TrayManagerWrapper.h"
#include "desktop/proxy/ProxyManager.h"
#include "engine/manager/ClashManager.h"
#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "foundation/PathManager.h"
#include "foundation/ShutdownFlag.h"
#include "foundation/SystemTools.h"
#include "settings/AppConfigManager.h"
#include "settings/PasswordPrompt.h"
#include "startup/AppInitializer.h"
#include "support/CoreTimings.h"
#include "support/EventWait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <utility>

namespace {

const QStringList kFaultOptions{
    QStringLiteral("-getwebproxy"),       QStringLiteral("-getsecurewebproxy"),      QStringLiteral("-getsocksfirewallproxy"),
    QStringLiteral("-getproxybypassdomains"), QStringLiteral("-setwebproxy"),      QStringLiteral("-setsecurewebproxy"),
    QStringLiteral("-setsocksfirewallproxy"), QStringLiteral("-setwebproxystate"), QStringLiteral("-setsecurewebproxystate"),
    QStringLiteral("-setsocksfirewallproxystate"), QStringLiteral("-setproxybypassdomains")};

// Shrinking stops after this much real time (RUVENA_PROPERTY_SHRINK_MS) and prints the
// shortest order found so far: in CI the whole test stays within its time-out.
constexpr qint64 kShrinkBudgetMs = 40000;

const QString kLoopback = QStringLiteral("127.0.0.1");

// The password dialog of a user who types the administrator password whenever the TUN switch
// asks for it, and ticks "remember".
class TypingUser final : public PasswordPrompt {
public:
    QCoro::Task<std::optional<PasswordResult>> show(bool) override { co_return PasswordResult{password, true}; }
    QString password;
};
TypingUser typingUser;

bool acceptsConnection(int port) {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return probe.waitForConnected(200);
}

std::optional<int> mixedPort() {
    const std::optional<std::int64_t> port = AppConfigManager::getInstance().config().mixedPort;
    if (!port || *port <= 0 || *port > 65535)
        return std::nullopt;
    return static_cast<int>(*port);
}

} // namespace

ProxyOrderFixture::ProxyOrderFixture() = default;
ProxyOrderFixture::~ProxyOrderFixture() = default;

void ProxyOrderFixture::SetUp() {
    DashboardFixture::SetUp();
    _host = std::make_unique<FakeHost>();
    _host->serve(QStringLiteral("tray_manager"));
    _host->serve(QStringLiteral("window_manager"));
    _machine.emplace(QDir(rootDir()).filePath(QStringLiteral("tools/standin-state/networksetup")));
    _user.emplace(*_machine);
    _user->pendingGiveBack = [this](const Machine::Service &service, int kind) { return pendingGiveBack(service, kind); };
    _runner.emplace(*commands, SystemTools::instance().networksetup);
    typingUser.password = kSudoPassword;
    PasswordPrompt::setCurrent(&typingUser);
    dashboard.reset();
}

void ProxyOrderFixture::TearDown() {
    drop();
    PasswordPrompt::setCurrent(nullptr);
    _survivor.end();
    _otherProgram.close();
    _runner.reset();
    _host.reset();
    DashboardFixture::TearDown();
}

template<typename T>
void ProxyOrderFixture::runDriven(QCoro::Task<T> task) {
    event_wait_detail::Outcome<T> outcome;
    auto running = event_wait_detail::runInto(std::move(task), &outcome, static_cast<QEventLoop *>(nullptr));
    if (!driveUntil([&] { return outcome.done; }, 3000, 60000))
        ADD_FAILURE() << "the client's start-up or quit never ended:\n" << dump().toStdString();
}

void ProxyOrderFixture::makeDashboard() {
    dashboard = std::make_unique<DashboardController>();
    dashboard->logs.subscribe(dashboard.get(), [this] {
        everyLogLine << dashboard->logs().last();
        everyLogTime << clock.monotonicMs();
    });
}

void ProxyOrderFixture::boot() {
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

void ProxyOrderFixture::drop() {
    _up = false;
    dashboard.reset();
    // A run the process had started goes on to its end, as the child of a killed process does: no
    // time-out of the process cuts it off half-way, so virtual time stands still while one runs.
    const auto runsEnded = [this] { return commands->running() == 0; };
    try {
        finishTask(ServiceTaskManager::getInstance().shutdown(), 15000, 5, [&] {
            if (!runsEnded())
                return;
            if (const auto next = clock.msUntilNextTimer(); next && *next <= ServiceTaskManager::kShutdownWaitMs)
                clock.advance(*next);
        });
    } catch (const std::exception &error) {
        ADD_FAILURE() << "the task queue did not shut down: " << error.what();
    }
    // What the process still had under way runs out, without doing anything on the machine.
    for (int fired = 0; fired < 300 && waitUntil(runsEnded, 10000); ++fired) {
        const auto next = clock.msUntilNextTimer();
        if (!next)
            break;
        clock.advance(*next);
        settle(1);
    }
    waitUntil(runsEnded, 10000);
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
    if (const std::optional<Survivor> survivor = std::exchange(_survivorToStart, std::nullopt)) {
        const QString control = QDir(rootDir()).filePath(QStringLiteral("killed-run.sock"));
        if (!_survivor.start(survivor->executable, control, rootDir(), survivor->port, survivor->pidFile))
            ADD_FAILURE() << "the killed run's core did not come up again";
    }
}

bool ProxyOrderFixture::idle() const {
    // A queued task keeps the queue processing until it has run: a clear queued by a detached
    // step is not yet among the running tasks.
    if (commands->running() > 0 || ServiceTaskManager::getInstance().isProcessing())
        return false;
    if (!dashboard)
        return true;
    return !dashboard->isInitializing() && !dashboard->isStartingOrRestarting() && !dashboard->isStopping() &&
           !dashboard->stopInProgress() && !dashboard->sysProxyToggleLock() && !dashboard->isTunSwitching() &&
           !dashboard->tunToggleLock();
}

void ProxyOrderFixture::untilIdle() {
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

std::optional<nlohmann::ordered_json> ProxyOrderFixture::recordEntry(const Machine::Service &service) const {
    QFile file(ProxyManager::recordPath());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const auto json = nlohmann::ordered_json::parse(file.readAll().toStdString(), nullptr, false);
    if (!json.is_object() || !json.contains("services") || !json["services"].is_array())
        return std::nullopt;
    const auto text = [](const nlohmann::ordered_json &entry, const char *key) {
        return entry.contains(key) && entry[key].is_string() ? QString::fromStdString(entry[key].get<std::string>()) : QString();
    };
    // An entry written before the user renamed the service still has its old name, and its device.
    for (const auto &entry : json["services"])
        if (entry.is_object() && (text(entry, "name") == service.name ||
                                  (!service.device.isEmpty() && text(entry, "device") == service.device)))
            return entry;
    return std::nullopt;
}

bool ProxyOrderFixture::recordHolds(const Machine::Service &service) const {
    return recordEntry(service).has_value();
}

std::optional<NetworksetupMachine::Proxy> ProxyOrderFixture::pendingGiveBack(const Machine::Service &service, int kind) const {
    static const char *const kKeys[] = {"web", "secure-web", "socks"};
    const std::optional<nlohmann::ordered_json> entry = recordEntry(service);
    if (!entry || !entry->contains("give-back") || !(*entry)["give-back"].is_object() || kind < 0 || kind > 2)
        return std::nullopt;
    const auto &begun = (*entry)["give-back"];
    if (!begun.contains(kKeys[kind]))
        return std::nullopt;
    const auto &target = begun[kKeys[kind]];
    if (!target.is_object() || !target.contains("enabled") || !target["enabled"].is_boolean() || !target.contains("server") ||
        !target["server"].is_string() || !target.contains("port") || !target["port"].is_number_integer())
        return std::nullopt;
    return Machine::Proxy{target["enabled"].get<bool>(), QString::fromStdString(target["server"].get<std::string>()),
                          target["port"].get<int>()};
}

void ProxyOrderFixture::check(const QString &when, std::size_t snackbarsBefore, bool screen, Outcome &outcome) {
    ++outcome.checks;
    for (const Machine::Service &choice : _user->choice()) {
        const std::optional<Machine::Service> actual = _user->onMachine(choice.name);
        if (!actual) {
            outcome.failed = true;
            outcome.why = when + QStringLiteral(": service gone: ") + choice.name;
            return;
        }
        if (ProxyOrderUser::asChosen(choice, *actual))
            continue;
        const QString difference = when + QStringLiteral(":\n  machine: ") + Machine::describe(*actual) +
                                   QStringLiteral("\n  user's choice: ") + Machine::describe(choice);
        if (keptForOtherProgram(*actual)) {
            // Left alone for now; given back once the port is the client's again.
            if (recordHolds(choice))
                continue;
            outcome.failed = true;
            outcome.why = difference + QStringLiteral("\n  left alone for the program on port ") +
                          QString::number(_otherProgram.serverPort()) + QStringLiteral(", and the record no longer holds it");
            return;
        }
        if (!_faulted.contains(choice.name)) {
            outcome.failed = true;
            outcome.why = difference;
            return;
        }
        // A fault kept this clear from finishing here: the record must keep the service for the
        // next clear, and the screen must say so.
        if (!recordHolds(choice)) {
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

void ProxyOrderFixture::faultStep(const ProxyOrderEvent &event, Outcome &outcome) {
    const QString service = _user->chosen(event.service).name;
    const QString option = kFaultOptions[event.pick % kFaultOptions.size()];
    _faultPlanted = true;
    switch (event.kind) {
    case Kind::killAtRun:
    case Kind::killLeavingCore:
        _kill = event;
        outcome.trace << QStringLiteral("fault: kill at networksetup run ") + QString::number(event.pick) +
                             (event.flag ? QStringLiteral(", after it") : QStringLiteral(", before it")) +
                             (event.kind == Kind::killLeavingCore ? QStringLiteral(", the core lives on") : QString());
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

bool ProxyOrderFixture::keptForOtherProgram(const Machine::Service &actual) const {
    if (!_otherProgram.isListening())
        return false;
    for (const Machine::Proxy &proxy : actual.proxies)
        if (proxy.server == kLoopback && proxy.port == _otherProgram.serverPort())
            return true;
    return false;
}

void ProxyOrderFixture::otherProgramStep(bool listens, Outcome &outcome) {
    _otherProgramWants = listens;
    if (listens) {
        if (!takePortForOtherProgram(outcome))
            outcome.trace << QStringLiteral("another program: waits for the mixed port, it is held");
        return;
    }
    if (!_otherProgram.isListening())
        return;
    outcome.trace << QStringLiteral("another program: ends listening on port ") + QString::number(_otherProgram.serverPort());
    _otherProgram.close();
}

bool ProxyOrderFixture::takePortForOtherProgram(Outcome &outcome) {
    if (_otherProgram.isListening())
        return true;
    const std::optional<int> port = mixedPort();
    if (!port || !_otherProgram.listen(QHostAddress::LocalHost, static_cast<quint16>(*port)))
        return false;
    outcome.trace << QStringLiteral("another program: listens on the mixed port ") + QString::number(*port);
    return true;
}

void ProxyOrderFixture::noteSurvivingCore() {
    ProcessManager &processes = ProcessManager::getInstance();
    if (processes.childPid() == 0)
        return;
    Survivor survivor{PathManager::getInstance().getClashCorePath(), processes.pidFilePath(), std::nullopt};
    const std::optional<int> port = mixedPort();
    if (port && !_otherProgram.isListening() && acceptsConnection(*port))
        survivor.port = port;
    _survivorToStart = survivor;
}

void ProxyOrderFixture::clientStep(const ProxyOrderEvent &event, Outcome &outcome) {
    Kind kind = event.kind;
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
    case Kind::tunSwitch: done = dashboard != nullptr; break;
    default: break;
    }
    if (!done)
        return;
    const bool faulted = std::exchange(_faultPlanted, false);
    if (_kill) {
        const bool coreLivesOn = _kill->kind == Kind::killLeavingCore;
        _runner->arm(_kill->pick, _kill->flag, [this, coreLivesOn] {
            QFile file(ProxyManager::recordPath());
            _recordAtKill = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            if (coreLivesOn)
                noteSurvivingCore();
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
        // Before its restore, the start ends a core a killed run left running: on the port the
        // services point at, that core would pass for another program's proxy.
        if (!_runner->killed() && _survivor.running()) {
            outcome.failed = true;
            outcome.why = QStringLiteral("after the next start: the killed run's core still runs");
        }
        break;
    case Kind::tunSwitch:
        name = event.flag ? QStringLiteral("TUN switched on") : QStringLiteral("TUN switched off");
        dashboard->toggleTunMode(event.flag);
        untilIdle();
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
            state += (dashboard->systemProxyEnabled() ? QStringLiteral(", switch on") : QStringLiteral(", switch off")) +
                     (dashboard->tunModeEnabled() ? QStringLiteral(", TUN on]") : QStringLiteral("]"));
        outcome.trace << QStringLiteral("client: ") + name + state + (checked ? QStringLiteral(" (checked)") : QString());
        if (checked && !outcome.failed)
            check(QStringLiteral("after ") + name, snackbarsBefore, screen, outcome);
    }
    if (faulted)
        _cleanSinceFault = false;
    else if (checked && !_runner->killed())
        _cleanSinceFault = true;
    _machine->heal();
    _faulted.clear();
}

ProxyOrderFixture::Outcome ProxyOrderFixture::play(const std::vector<ProxyOrderEvent> &order) {
    Outcome outcome;
    drop();
    _user->plant();
    QFile::remove(ProxyManager::recordPath());
    _faulted.clear();
    _kill.reset();
    _faultPlanted = false;
    _cleanSinceFault = true;
    _survivor.end();
    _otherProgram.close();
    _otherProgramWants = false;
    SnackbarHost::clearHistory();
    boot();
    for (const ProxyOrderEvent &event : order) {
        if (leftOut.contains(event.kind))
            continue;
        // A program that waits for the port takes it the moment the client lets it go.
        if (_otherProgramWants && event.kind != Kind::otherProgramListens)
            takePortForOtherProgram(outcome);
        if (event.kind == Kind::otherProgramListens)
            otherProgramStep(event.flag, outcome);
        else if (event.isClientStep())
            clientStep(event, outcome);
        else if (event.isFault())
            faultStep(event, outcome);
        else if (const QString line = _user->step(event); !line.isEmpty())
            outcome.trace << line;
        if (outcome.failed || HasFatalFailure())
            break;
    }
    // Every order ends with a quit and the next start, each a clear of its own; and never on a
    // clear a fault kept from finishing: what it kept for later comes back at a clear without one.
    const auto quitAndStartAgain = [&] {
        if (!outcome.failed && _up)
            clientStep(Kind::quit, outcome);
        if (!outcome.failed)
            clientStep(Kind::startUp, outcome);
        if (!outcome.failed && !_up)
            clientStep(Kind::startUp, outcome);
    };
    quitAndStartAgain();
    // What was left alone for another program comes back once that program has ended.
    _otherProgramWants = false;
    if (!outcome.failed && _otherProgram.isListening()) {
        otherProgramStep(false, outcome);
        quitAndStartAgain();
    } else if (!_cleanSinceFault) {
        quitAndStartAgain();
    }
    drop();
    return outcome;
}

std::vector<ProxyOrderEvent> ProxyOrderFixture::shrink(std::vector<ProxyOrderEvent> order, Outcome *outcome) {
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

void ProxyOrderFixture::expectOrdersHold(const std::vector<FoundOrder> &orders) {
    for (const FoundOrder &found : orders) {
        const Outcome outcome = play(found.events);
        if (qEnvironmentVariableIsSet("RUVENA_PROPERTY_TRACE"))
            std::cout << found.what << ":\n  " << outcome.trace.join(QStringLiteral("\n  ")).toStdString() << std::endl;
        EXPECT_FALSE(outcome.failed) << found.what << ":\n  " << outcome.trace.join(QStringLiteral("\n  ")).toStdString()
                                     << "\nfailed " << outcome.why.toStdString();
        if (HasFatalFailure())
            return;
    }
}

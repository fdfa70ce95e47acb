#include "support/DashboardFixture.h"

#include "engine/manager/ClashManager.h"
#include "engine/service/ClashService.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "foundation/PathManager.h"
#include "foundation/ShutdownFlag.h"
#include "network/ApiService.h"
#include "network/ErrorHandlerService.h"
#include "network/HttpClient.h"
#include "routes/DependencyContainer.h"
#include "modules/dashboard/views/DashboardView.h"
#include "startup/MyApp.h"
#include "support/EventWait.h"
#include "support/StandinJournal.h"
#include "support/VirtualTime.h"
#include "widgets/DialogHost.h"

#include <QCoroTask>
#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QRegularExpression>
#include <QStackedWidget>


const QString DashboardFixture::kEmail = QStringLiteral("user+vip@example.com");
const QString DashboardFixture::kPassword = QStringLiteral("p&ss word=1");

void DashboardFixture::SetUp() {
    EngineFixture::SetUp();
    commands.emplace();
    ASSERT_TRUE(service.isRunning());
    ErrorHandlerService::instance().resetForTests();
    HttpClient::instance().resetForTests(service.urls(), {}, service.authority());
    ApiService::instance().resetForTests();
    service.addUser(kEmail, kPassword, QStringLiteral("小明"));
    waitForTask(ApiService::instance().initialize());
    waitForTask(ApiService::instance().login(kEmail, kPassword));
    // Replies of the real core arrive in real time while virtual time may run ahead by whole
    // poll intervals: keep the channel's own reply limit out of reach.
    ClashService::Timings timings = ClashService::getInstance().timings();
    timings.reply = 600000;
    ClashService::getInstance().setTimingsForTests(timings);
    clockScope.emplace(clock);
    SnackbarHost::clearHistory();
    dashboard = std::make_unique<DashboardController>();
    dashboard->logs.subscribe(dashboard.get(), [this] {
        everyLogLine << dashboard->logs().last();
        everyLogTime << clock.monotonicMs();
    });
}

void DashboardFixture::TearDown() {
    // As at a quit: the controller goes first, then the task queue shuts down (queued tasks
    // abandoned, running ones cancelled and waited for), so every flow of the controller that
    // awaits a task gets its answer and ends before the engine is reset under it. A page over the
    // controller goes before it.
    delete _dashboardPage.data();
    if (_lentToContainer)
        DependencyContainer::instance().clear();
    dashboard.reset();
    try {
        runOnVirtualTime(clock, ServiceTaskManager::getInstance().shutdown(), ServiceTaskManager::kShutdownWaitMs, 15000);
    } catch (const std::exception &error) {
        ADD_FAILURE() << "the task queue did not shut down: " << error.what();
    }
    // What still waits on the virtual clock (a reply's time-out, a pause) runs out before the
    // clock goes, so no coroutine is left suspended on a timer that can never fire.
    runOutClock();
    settle(50);
    _app = nullptr;
    _root.reset();
    settle();
    DependencyContainer::instance().clear();
    SnackbarHost::clearHistory();
    ShutdownFlag::resetForTests();
    clockScope.reset();
    HttpClient::instance().resetForTests({});
    ApiService::instance().resetForTests();
    EngineFixture::TearDown();
    commands.reset();
}

void DashboardFixture::bootCore() {
    const bool started = runOnVirtualTime(clock, ClashService::getInstance().startup(PathManager::getInstance().mihomoPath(), 3));
    ASSERT_TRUE(started);
}

bool DashboardFixture::driveUntil(const std::function<bool()> &condition, qint64 maxStepMs, int realMs) {
    // Every pending timer is held to the speed limit on its own: a time-out set for a stand-in
    // tool that has just started waits its share of real time, however long the core took to
    // start before it and however many polls came due meanwhile. While a stand-in tool runs,
    // nothing moves: under load its start alone can outlast any share of its time-out.
    const qint64 fromVirtual = clock.monotonicMs();
    const auto fromReal = std::chrono::steady_clock::now();
    return waitUntil(condition, realMs, 2, [&] {
        if (commands && commands->running() > 0)
            return;
        const auto next = clock.msUntilNextTimer();
        if (!next || *next > maxStepMs || *next > clock.headroomMs(kVirtualSpeed, fromVirtual, fromReal))
            return;
        clock.advance(*next);
    });
}

void DashboardFixture::runOutClock() {
    // Bounded: a periodic timer left behind would otherwise keep this going for ever.
    for (int fired = 0; fired < 1000; ++fired) {
        const auto next = clock.msUntilNextTimer();
        if (!next)
            return;
        clock.advance(*next);
        settle(1);
    }
    ADD_FAILURE() << "timers keep being scheduled after the controller has gone";
}

void DashboardFixture::settle(int realMs) {
    waitUntil([] { return false; }, realMs, 3);
}

QStringList DashboardFixture::logMessages() const {
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] "));
    QStringList messages;
    for (QString line : everyLogLine)
        messages << line.remove(stamp);
    return messages;
}

QStringList DashboardFixture::taskIds() {
    QStringList ids;
    for (const auto &task : ServiceTaskManager::getInstance().history())
        ids << task->id();
    for (const auto &task : ServiceTaskManager::getInstance().getRunningTasks())
        ids << task->id();
    return ids;
}

QStringList DashboardFixture::taskIdsWithPrefix(const QString &prefix) {
    return taskIds().filter(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(prefix)));
}

void DashboardFixture::startRunning(bool portServed) {
    serveMixedPort(portServed);
    bootCore();
    dashboard->onInit();
    ASSERT_TRUE(driveUntil([&] { return !dashboard->isInitializing(); })) << logMessages().join(QLatin1Char('\n')).toStdString();
    pressStartUntilRunning();
}

void DashboardFixture::pressStartUntilRunning() {
    dashboard->startProxy();
    ASSERT_TRUE(driveUntil([&] {
        return dashboard->isProxyRunning() || dashboard->proxyStatusText() == QStringLiteral("启动失败");
    })) << logMessages().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(dashboard->isProxyRunning()) << logMessages().join(QLatin1Char('\n')).toStdString();
}

void DashboardFixture::stopAndSettle() {
    dashboard->stopProxy();
    ASSERT_TRUE(driveUntil([&] { return dashboard->proxyStatusText() == QStringLiteral("已停止"); }))
        << logMessages().join(QLatin1Char('\n')).toStdString();
    clock.advance(dashboard->timings().stopSettle);
    ASSERT_FALSE(dashboard->stopInProgress());
}

QStringList DashboardFixture::proxyStates() const {
    // Each enabled service's three proxies as the stand-in holds them, as "option service on|off".
    QStringList states;
    const QString listing = MacStandins::ask(QStringLiteral("networksetup"), {QStringLiteral("-listallnetworkservices")});
    for (const QString &service : listing.split(QLatin1Char('\n'))) {
        if (service.contains(QLatin1Char('*')) || service.trimmed().isEmpty())
            continue;
        for (const char *option : {"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy"}) {
            const bool on = MacStandins::ask(QStringLiteral("networksetup"), {QString::fromLatin1(option), service})
                                .startsWith(QStringLiteral("Enabled: Yes"));
            states << QString::fromLatin1(option) + QLatin1Char(' ') + service + (on ? QStringLiteral(" on") : QStringLiteral(" off"));
        }
    }
    return states;
}

void DashboardFixture::expectEverythingOff() {
    EXPECT_FALSE(dashboard->isProxyRunning());
    EXPECT_FALSE(dashboard->systemProxyEnabled());
    EXPECT_FALSE(dashboard->hasTrafficTimer());
    EXPECT_FALSE(dashboard->hasServiceStatusTimer());
    EXPECT_EQ(dashboard->uploadSpeed(), QStringLiteral("0 B/s"));
    EXPECT_EQ(dashboard->serviceStatusText(), QString());
    EXPECT_FALSE(ClashManager::getInstance().listenersStarted());
    for (const QString &state : proxyStates())
        EXPECT_TRUE(state.endsWith(QStringLiteral(" off"))) << state.toStdString();
}

qint64 DashboardFixture::loggedAt(const QString &message) const {
    const qsizetype at = logMessages().lastIndexOf(message);
    return at >= 0 && at < everyLogTime.size() ? everyLogTime[at] : -1;
}

QString DashboardFixture::dump() const {
    QStringList lines = logMessages();
    for (int i = 0; i < lines.size() && i < everyLogTime.size(); ++i)
        lines[i] = QString::number(everyLogTime[i]) + QLatin1Char(' ') + lines[i];
    return lines.join(QLatin1Char('\n'));
}

void DashboardFixture::startShell() {
    _root = std::make_unique<QWidget>();
    _root->resize(500, 920);
    _app = new MyApp(_root.get(), MyApp::Options{QString(), {}});
    _root->show();
    settle();
}

void DashboardFixture::showDashboardPage() {
    if (!_app)
        startShell();
    DependencyContainer &container = DependencyContainer::instance();
    // The controller is the fixture's; the container only borrows it.
    if (!container.isRegistered<DashboardController>()) {
        container.put<DashboardController>(std::shared_ptr<DashboardController>(dashboard.get(), [](DashboardController *) {}),
                                           DependencyContainer::Lifetime::permanent);
        _lentToContainer = true;
    }
    auto *page = new DashboardView;
    _dashboardPage = page;
    _app->pageStack()->addWidget(page);
    _app->pageStack()->setCurrentWidget(page);
    settle();
}

QStringList DashboardFixture::dialogTexts() const {
    DialogHost *host = DialogHost::current();
    QWidget *card = host ? host->topCard() : nullptr;
    QStringList texts;
    if (!card)
        return texts;
    for (const QLabel *label : card->findChildren<QLabel *>())
        if (!label->text().isEmpty())
            texts << label->text();
    return texts;
}

bool DashboardFixture::clickDialogButton(const QString &text) {
    DialogHost *host = DialogHost::current();
    QWidget *card = host ? host->topCard() : nullptr;
    if (!card)
        return false;
    for (QAbstractButton *button : card->findChildren<QAbstractButton *>()) {
        if (button->text() == text && button->isVisible()) {
            QTest::mouseClick(button, Qt::LeftButton);
            settle();
            return true;
        }
    }
    return false;
}

bool DashboardFixture::untilSnackbarShows(const QString &message) {
    const auto shown = [&] {
        SnackbarHost *host = SnackbarHost::current();
        return host && host->showing() && host->showing()->message == message;
    };
    // Snackbar after snackbar, but never past a stand-in tool that still runs (see driveUntil).
    QElapsedTimer real;
    real.start();
    for (int step = 0; step < 100 && real.elapsed() < 15000;) {
        if (shown())
            return true;
        if (commands && commands->running() > 0) {
            settle(5);
            continue;
        }
        clock.advance(clock.msUntilNextTimer().value_or(100));
        settle(5);
        ++step;
    }
    return shown();
}

std::vector<SnackbarHost::Request> DashboardFixture::snackbarsTitled(const QString &title) const {
    std::vector<SnackbarHost::Request> found;
    for (const auto &request : SnackbarHost::history())
        if (request.title == title)
            found.push_back(request);
    return found;
}

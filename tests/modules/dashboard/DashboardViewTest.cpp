#include "desktop/AppLifecycle.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "modules/dashboard/bindings/DashboardBinding.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/dashboard/views/DashboardView.h"
#include "modules/dashboard/widgets/IconGlyph.h"
#include "modules/dashboard/widgets/IndeterminateBar.h"
#include "modules/dashboard/widgets/NodeSelector.h"
#include "modules/dashboard/widgets/PowerButton.h"
#include "modules/dashboard/widgets/ProxyControlPanel.h"
#include "modules/dashboard/widgets/ServiceStatusWidget.h"
#include "modules/dashboard/widgets/TrafficMonitor.h"
#include "modules/dashboard/widgets/WrappedText.h"
#include "modules/home/controllers/HomeController.h"
#include "network/HttpClient.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"
#include "support/AccessibilityTree.h"
#include "support/DashboardStates.h"
#include "support/EventWait.h"
#include "support/PaintCounter.h"
#include "support/ShellFixture.h"
#include "theme/AppTheme.h"

#include <QAbstractAnimation>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <gmock/gmock.h>

namespace {

const QString kInitLine = QStringLiteral("Dashboard页面初始化，触发状态同步");
const QString kResumeLine = QStringLiteral("应用恢复到前台，触发状态同步");

}

// The page on the real dashboard controller, as the first tab of the home page in the shell's
// 500×920 root view; states are set through the controller's observables.
class DashboardViewTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        startShell(QStringLiteral("/home"), [] { DashboardBinding::dependencies(); });
        controller = DependencyContainer::instance().find<DashboardController>();
        home = DependencyContainer::instance().find<HomeController>();
        view = rootView()->findChild<DashboardView *>();
    }

    void TearDown() override {
        controller.reset();
        home.reset();
        ShellFixture::TearDown();
    }

    // Leaves the dashboard tab and comes back: a new page over the same controller.
    DashboardView *openView() {
        closeView();
        home->changePage(0);
        settle();
        view = rootView()->findChild<DashboardView *>();
        EXPECT_NE(view, nullptr);
        return view;
    }

    // To the connections tab.
    void closeView() {
        home->changePage(1);
        // The page that is left goes at the next turn of the event loop.
        EXPECT_TRUE(waitUntil([&] { return view.isNull(); }));
    }

    void setRunningHealthy() {
        ::setRunningHealthy(*controller);
        settle();
    }

    // Lines of the on-screen log without their time stamps.
    QStringList logMessages() const {
        QStringList messages;
        for (const QString &line : controller->logs.get())
            messages << line.mid(line.indexOf(QStringLiteral("] ")) + 2);
        return messages;
    }
    int countLogged(const QString &message) const { return static_cast<int>(logMessages().count(message)); }

    int contentHeight() const { return view->contentArea()->widget()->sizeHint().height(); }

    void shoot(const QString &name) {
        settle();
        saveScreenshot(rootView(), QStringLiteral("dashboard-") + name);
    }

    std::shared_ptr<DashboardController> controller;
    std::shared_ptr<HomeController> home;
    QPointer<DashboardView> view;
};

TEST_F(DashboardViewTest, OnlyTheLoadingLayoutShowsUntilTheStartupLoadEnds) {
    setRunningHealthy();
    controller->isInitializing.set(true);
    openView();
    EXPECT_TRUE(view->loadingLayout()->isVisible());
    EXPECT_FALSE(view->contentArea()->isVisible());
    EXPECT_FALSE(view->powerButton()->isVisible());
    shoot(QStringLiteral("loading"));

    controller->isInitializing.set(false);
    settle();
    EXPECT_FALSE(view->loadingLayout()->isVisible());
    EXPECT_TRUE(view->contentArea()->isVisible());
    EXPECT_TRUE(view->runningBlock()->isVisible());
}

TEST_F(DashboardViewTest, TheRunningBlockComesAndGoesWithTheProxy) {
    controller->isInitializing.set(false);
    openView();
    EXPECT_FALSE(view->runningBlock()->isVisible());
    EXPECT_EQ(view->statusPill()->inputs().statusText, QStringLiteral("检查服务状态中..."));
    EXPECT_EQ(view->statusPill()->inputs().statusColor, QStringLiteral("#6B7280"));
    EXPECT_FALSE(view->nodeSelector()->clearButton()->isVisible());
    EXPECT_EQ(view->usageText()->text(), QStringLiteral("用户流量: 未知"));
    EXPECT_EQ(view->expiryText()->text(), QStringLiteral("到期时间: 未知"));
    const int stoppedHeight = contentHeight();
    shoot(QStringLiteral("stopped"));

    setRunningHealthy();
    EXPECT_TRUE(view->runningBlock()->isVisible());
    EXPECT_GT(contentHeight(), stoppedHeight);
    EXPECT_TRUE(view->nodeSelector()->clearButton()->isVisible());
    EXPECT_EQ(view->usageText()->text(), QStringLiteral("用户流量: 1.50 GB / 100.00 GB (1.5%)"));
    EXPECT_EQ(view->statusLine()->colour(), QColor(0x38, 0x8E, 0x3C));
    shoot(QStringLiteral("running-healthy"));
    view->contentArea()->verticalScrollBar()->setValue(view->contentArea()->verticalScrollBar()->maximum());
    shoot(QStringLiteral("running-healthy-end"));

    // It takes its own height and one gap, nothing more.
    const int runningHeight = contentHeight();
    const int blockHeight = view->runningBlock()->height();
    controller->isProxyRunning.set(false);
    settle();
    EXPECT_FALSE(view->runningBlock()->isVisible());
    EXPECT_EQ(contentHeight(), runningHeight - blockHeight - 16);
}

struct PowerCase {
    bool starting;
    bool running;
    QString logged;  // empty: the click does nothing
    bool queuesTask;
    const char *shot;
};

class DashboardPowerTest : public DashboardViewTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(DashboardPowerTest, TheButtonCallsWhatTheStateAllows) {
    const PowerCase c = GetParam();
    controller->isInitializing.set(false);
    controller->isStarting.set(c.starting);
    controller->isProxyRunning.set(c.running);
    controller->proxyStatusText.set(c.starting ? QStringLiteral("正在启动代理...") : QString());
    openView();
    shoot(QString::fromLatin1(c.shot));
    const QStringList before = logMessages();
    auto &tasks = ServiceTaskManager::getInstance();
    const auto finishedBefore = tasks.history().size();
    QTest::mouseClick(view->powerButton(), Qt::LeftButton, {}, view->powerButton()->rect().center());
    settle();
    EXPECT_EQ(tasks.isProcessing() || !tasks.getRunningTasks().empty() || tasks.history().size() != finishedBefore, c.queuesTask);
    // A stop that was begun runs to its end, so nothing is left waiting when the test ends.
    EXPECT_TRUE(waitUntil([&] { return !tasks.isProcessing() && tasks.getRunningTasks().empty() && !controller->isStopping(); }, 5000, 2,
                          [&] { clock().advance(100); }));
    const QStringList added = logMessages().mid(before.size());
    if (c.logged.isEmpty())
        EXPECT_TRUE(added.isEmpty()) << added.join(QLatin1Char('\n')).toStdString();
    else
        EXPECT_TRUE(!added.isEmpty() && added.first() == c.logged) << added.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(StartingRunning, DashboardPowerTest,
                         ::testing::Values(PowerCase{true, false, {}, false, "starting"}, PowerCase{true, true, {}, false, "starting-while-running"},
                                           // No core runs here: the start stops at its check of the core.
                                           PowerCase{false, false, QStringLiteral("执行启动前的进程状态预检查..."), false, "idle"},
                                           PowerCase{false, true, QStringLiteral("停止代理"), true, "running-plain"}));

TEST_F(DashboardViewTest, StoppingDisablesThePanelButKeepsItShown) {
    setRunningHealthy();
    controller->isStopping.set(true);
    controller->proxyStatusText.set(QStringLiteral("代理服务已启动"));
    openView();
    EXPECT_TRUE(view->controlPanel()->isVisible());
    EXPECT_FALSE(view->controlPanel()->isEnabled());
    EXPECT_EQ(view->powerButton()->label(), QStringLiteral("正在停止..."));
    shoot(QStringLiteral("stopping"));
    controller->isStopping.set(false);
    EXPECT_TRUE(view->controlPanel()->isEnabled());
}

TEST_F(DashboardViewTest, StatusTextsFallBackAndTheLineTakesItsColour) {
    controller->isInitializing.set(false);
    openView();
    // No status: the line is a 4-high space.
    EXPECT_FALSE(view->statusLine()->isVisible());
    EXPECT_EQ(view->statusLine()->parentWidget()->height(), 4);

    controller->isStarting.set(true);
    controller->proxyStatusText.set(QStringLiteral("正在启动代理..."));
    settle();
    EXPECT_TRUE(view->statusLine()->isVisible());
    EXPECT_EQ(view->statusLine()->colour(), AppTheme::colors().primary);

    controller->isStarting.set(false);
    controller->proxyStatusText.set(QStringLiteral("启动失败"));
    settle();
    EXPECT_EQ(view->statusLine()->colour(), AppTheme::colors().text);

    controller->serviceStatusText.set(QStringLiteral("状态获取失败"));
    controller->serviceStatusColor.set(QStringLiteral("#FF4757"));
    settle();
    EXPECT_EQ(view->statusPill()->colour(), QColor(0xFF, 0x47, 0x57));
    EXPECT_EQ(view->statusPill()->iconCodePoint(), 0xe237u);
    shoot(QStringLiteral("status-failed"));

    controller->serviceStatusText.set(QString());
    controller->serviceStatusColor.set(QString());
    settle();
    EXPECT_EQ(view->statusPill()->inputs().statusText, QStringLiteral("检查服务状态中..."));
    EXPECT_EQ(view->statusPill()->colour(), QColor(0x6B, 0x72, 0x80));
}

TEST_F(DashboardViewTest, EachShowAddsOneInitLineAndFindsTheSameController) {
    // Tabs 0 → 1 → 0.
    ASSERT_NE(view, nullptr);
    DashboardController *first = &view->controller();
    DashboardController *second = &openView()->controller();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, controller.get());
    EXPECT_EQ(countLogged(kInitLine), 2);
}

TEST_F(DashboardViewTest, OnlyAReturnToTheForegroundAddsTheResumeLineAndOnlyWhileShown) {
    AppLifecycle &lifecycle = AppLifecycle::instance();
    lifecycle.stateChanged(Qt::ApplicationActive);
    openView();

    lifecycle.stateChanged(Qt::ApplicationInactive);
    lifecycle.stateChanged(Qt::ApplicationActive);
    EXPECT_EQ(countLogged(kResumeLine), 1);

    for (Qt::ApplicationState state : {Qt::ApplicationActive, Qt::ApplicationInactive, Qt::ApplicationHidden, Qt::ApplicationSuspended})
        lifecycle.stateChanged(state);
    EXPECT_EQ(countLogged(kResumeLine), 1);

    closeView();
    lifecycle.stateChanged(Qt::ApplicationActive);
    EXPECT_EQ(countLogged(kResumeLine), 1);
}

TEST(AppLifecycle, TheFirstActivationIsNoReturn) {
    AppLifecycle lifecycle;
    int resumed = 0;
    QObject::connect(&lifecycle, &AppLifecycle::resumed, [&] { ++resumed; });
    lifecycle.stateChanged(Qt::ApplicationInactive);
    lifecycle.stateChanged(Qt::ApplicationActive);
    EXPECT_EQ(resumed, QGuiApplication::applicationState() == Qt::ApplicationActive ? 1 : 0);
    lifecycle.stateChanged(Qt::ApplicationInactive);
    lifecycle.stateChanged(Qt::ApplicationActive);
    EXPECT_EQ(resumed, QGuiApplication::applicationState() == Qt::ApplicationActive ? 2 : 1);
}

TEST_F(DashboardViewTest, LongOutsideTextsNeverWidenThePage) {
    setRunningHealthy();
    const QString email = QString(108, QLatin1Char('x')) + QStringLiteral("@example.com");
    const QString node = QStringLiteral("香港") + QString(118, QLatin1Char('N'));
    controller->userEmail.set(email);
    controller->selectedNodeName.set(node);
    controller->usedTraffic.set(QStringLiteral("1024.00 PB"));
    controller->totalTraffic.set(QStringLiteral("无限制"));
    controller->trafficUsagePercent.set(QStringLiteral("0.1%"));
    controller->uploadSpeed.set(QStringLiteral("1.00 GB/s"));
    controller->downloadSpeed.set(QStringLiteral("1023.9 MB/s"));
    controller->totalUpload.set(QStringLiteral("1024.00 GB"));
    controller->totalDownload.set(QStringLiteral("1023.99 GB"));
    openView();
    QScrollArea *area = view->contentArea();
    EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0);
    EXPECT_LE(area->widget()->width(), area->viewport()->width());
    EXPECT_EQ(view->emailText()->toolTip(), email);
    EXPECT_EQ(view->nodeSelector()->nameText()->toolTip(), node);
    shoot(QStringLiteral("widest"));
}

TEST_F(DashboardViewTest, ATrafficUpdatePaintsOnlyTheValueLabels) {
    setRunningHealthy();
    openView();
    view->contentArea()->verticalScrollBar()->setValue(view->contentArea()->verticalScrollBar()->maximum());
    settle();
    PaintCounter painted(rootView());
    controller->uploadSpeed.set(QStringLiteral("1.5 KB/s"));
    controller->downloadSpeed.set(QStringLiteral("1.0 MB/s"));
    controller->totalUpload.set(QStringLiteral("1.50 GB"));
    controller->totalDownload.set(QStringLiteral("12.00 GB"));
    painted.flush();
    TrafficMonitor *traffic = view->trafficMonitor();
    EXPECT_EQ(painted.widgets(), (QSet<QWidget *>{traffic->uploadSpeedValue(), traffic->downloadSpeedValue(), traffic->totalUploadValue(),
                                                  traffic->totalDownloadValue()}));
}

TEST_F(DashboardViewTest, ASteadyPageRunsNoTimerOfItsOwn) {
    AppTheme::setAnimationsEnabled(true);
    auto busy = [&] {
        bool any = false;
        for (const QTimer *timer : view->findChildren<QTimer *>())
            any = any || timer->isActive();
        for (const QAbstractAnimation *animation : view->findChildren<QAbstractAnimation *>())
            any = any || animation->state() == QAbstractAnimation::Running;
        return any;
    };
    controller->isInitializing.set(true);
    openView();
    EXPECT_TRUE(view->loadingBar()->isMoving());
    setRunningHealthy();
    EXPECT_FALSE(busy());
    controller->isStopping.set(true);  // the spinner turns only now
    EXPECT_TRUE(busy());
    controller->isStopping.set(false);
    EXPECT_FALSE(busy());
    AppTheme::setAnimationsEnabled(false);
}

TEST_F(DashboardViewTest, GlobalModeWithBothSwitchesOnAndTraffic) {
    setRunningHealthy();
    controller->proxyMode.set(QStringLiteral("Global"));
    controller->systemProxyEnabled.set(true);
    controller->tunModeEnabled.set(true);
    controller->uploadSpeed.set(QStringLiteral("23.4 KB/s"));
    controller->downloadSpeed.set(QStringLiteral("1.2 MB/s"));
    controller->totalUpload.set(QStringLiteral("12.5 MB"));
    controller->totalDownload.set(QStringLiteral("356.8 MB"));
    openView();
    EXPECT_TRUE(view->controlPanel()->radioFor(QStringLiteral("Global"))->shownSelected());
    EXPECT_TRUE(view->controlPanel()->systemProxySwitch()->shownOn());
    EXPECT_TRUE(view->controlPanel()->tunSwitch()->shownOn());
    view->contentArea()->verticalScrollBar()->setValue(view->contentArea()->verticalScrollBar()->maximum());
    shoot(QStringLiteral("running-global"));
}

// The running page read through the accessibility tree: every control named in words, the modes
// radio buttons and the switches check boxes, each with the position the controller confirmed,
// painted texts labels, and the bottom bar's current tab selected.
TEST_F(DashboardViewTest, AScreenReaderFindsEveryControlByNameAndState) {
    setRunningHealthy();
    controller->selectedNodeName.set(QStringLiteral("香港 01"));
    controller->proxyMode.set(QStringLiteral("Global"));
    controller->systemProxyEnabled.set(true);
    openView();
    EXPECT_THAT(accessibilityFaults(rootView()), ::testing::IsEmpty());

    const auto read = [&](const QString &name) {
        QAccessibleInterface *found = accessibleNamed(rootView(), name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    };
    struct Expected {
        const char *name;
        QAccessible::Role role;
        bool checked;
    };
    for (const Expected &e : {Expected{"规则模式", QAccessible::RadioButton, false}, Expected{"全局模式", QAccessible::RadioButton, true},
                              Expected{"直连模式", QAccessible::RadioButton, false}, Expected{"系统代理", QAccessible::CheckBox, true},
                              Expected{"TUN模式", QAccessible::CheckBox, false}}) {
        QAccessibleInterface *control = read(QString::fromUtf8(e.name));
        if (!control)
            continue;
        EXPECT_EQ(control->role(), e.role) << e.name;
        EXPECT_TRUE(control->state().checkable) << e.name;
        EXPECT_EQ(bool(control->state().checked), e.checked) << e.name;
    }
    for (const char *name : {"刷新账户信息", "在线客服", "推广地址", "使用教程", "充值续费", "点击停止", "清除选中节点", "选择节点", "重置流量统计"}) {
        if (QAccessibleInterface *control = read(QString::fromUtf8(name)))
            EXPECT_EQ(control->role(), QAccessible::Button) << name;
    }
    if (QAccessibleInterface *text = read(QStringLiteral("代理控制")))
        EXPECT_EQ(text->role(), QAccessible::StaticText);
    QStringList tabs;
    for (const AccessibleNode &node : accessibleNodes(rootView())) {
        if (node.iface->role() == QAccessible::PageTab)
            tabs << node.iface->text(QAccessible::Name) + (node.iface->state().selected ? QStringLiteral(" (selected)") : QString());
    }
    EXPECT_EQ(tabs, (QStringList{QStringLiteral("首页 (selected)"), QStringLiteral("日志"), QStringLiteral("设置")}));

    // Pressing through the tree asks the controller, as a click does; the panel shows only what it confirms.
    QAccessibleInterface *direct = read(QStringLiteral("直连模式"));
    ASSERT_NE(direct, nullptr);
    direct->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_FALSE(direct->state().checked);
    EXPECT_EQ(logMessages().last(), QStringLiteral("开始切换代理模式: Global -> Direct"));
    // The change it asked for runs out before the test ends.
    auto &tasks = ServiceTaskManager::getInstance();
    EXPECT_TRUE(waitUntil([&] { return !tasks.isProcessing() && tasks.getRunningTasks().empty(); }, 5000, 2, [&] { clock().advance(100); }));
}

// Each control of the running page, pressed through the page, reaches its own action of the
// controller: the first line the controller logs names it.
struct WiringCase {
    const char *control;
    std::function<QWidget *(DashboardView &)> find;
    const char *logged;
};

void PrintTo(const WiringCase &c, std::ostream *out) {
    *out << c.control;
}

class DashboardWiringTest : public DashboardViewTest, public ::testing::WithParamInterface<WiringCase> {};

TEST_P(DashboardWiringTest, EachControlReachesItsOwnAction) {
    // No server: the account refresh asks none.
    HttpClient::instance().resetForTests({});
    setRunningHealthy();
    controller->selectedNodeName.set(QStringLiteral("香港 01"));
    // Both switches on: a press asks to switch off, which needs no administrator password.
    controller->systemProxyEnabled.set(true);
    controller->tunModeEnabled.set(true);
    openView();
    QWidget *control = GetParam().find(*view);
    ASSERT_NE(control, nullptr);
    view->contentArea()->ensureWidgetVisible(control);
    settle();
    const QStringList before = logMessages();
    QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
    settle();
    const QStringList added = logMessages().mid(before.size());
    EXPECT_TRUE(!added.isEmpty() && added.first() == QString::fromUtf8(GetParam().logged)) << added.join(QLatin1Char('\n')).toStdString();
    // What the press started runs out before the test ends.
    auto &tasks = ServiceTaskManager::getInstance();
    EXPECT_TRUE(waitUntil([&] { return !tasks.isProcessing() && tasks.getRunningTasks().empty(); }, 5000, 2, [&] { clock().advance(100); }));
}

QWidget *accessibleControl(DashboardView &view, const char *name) {
    QAccessibleInterface *found = accessibleNamed(view.window(), QString::fromUtf8(name));
    return found ? qobject_cast<QWidget *>(found->object()) : nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Controls, DashboardWiringTest,
    ::testing::Values(
        WiringCase{"GlobalRadio", [](DashboardView &v) { return v.controlPanel()->radioFor(QStringLiteral("Global")); }, "开始切换代理模式: Rule -> Global"},
        WiringCase{"DirectRadio", [](DashboardView &v) { return v.controlPanel()->radioFor(QStringLiteral("Direct")); }, "开始切换代理模式: Rule -> Direct"},
        WiringCase{"DirectTexts", [](DashboardView &v) { return v.controlPanel()->textsFor(QStringLiteral("Direct")); }, "开始切换代理模式: Rule -> Direct"},
        WiringCase{"SystemProxySwitch", [](DashboardView &v) { return v.controlPanel()->systemProxySwitch(); }, "开始切换系统代理: 禁用"},
        WiringCase{"TunSwitch", [](DashboardView &v) { return v.controlPanel()->tunSwitch(); }, "开始切换TUN模式: 禁用"},
        WiringCase{"TrafficReset", [](DashboardView &v) { return accessibleControl(v, "重置流量统计"); }, "开始重置流量统计..."},
        WiringCase{"AccountRefresh", [](DashboardView &v) { return accessibleControl(v, "刷新账户信息"); }, "刷新用户信息"},
        WiringCase{"SupportTile", [](DashboardView &v) { return accessibleControl(v, "在线客服"); }, "点击了在线客服"},
        WiringCase{"ReferralTile", [](DashboardView &v) { return accessibleControl(v, "推广地址"); }, "点击了推广地址"},
        WiringCase{"TutorialTile", [](DashboardView &v) { return accessibleControl(v, "使用教程"); }, "点击了使用教程"},
        WiringCase{"RechargeTile", [](DashboardView &v) { return accessibleControl(v, "充值续费"); }, "点击了充值续费"},
        WiringCase{"ClearNode", [](DashboardView &v) { return accessibleControl(v, "清除选中节点"); }, "已清除选中节点"}),
    [](const auto &info) { return std::string(info.param.control); });

TEST_F(DashboardViewTest, TheDarkTheme) {
    setDark(true);
    setRunningHealthy();
    openView();
    shoot(QStringLiteral("dark"));
    view->contentArea()->verticalScrollBar()->setValue(view->contentArea()->verticalScrollBar()->maximum());
    shoot(QStringLiteral("dark-end"));
}

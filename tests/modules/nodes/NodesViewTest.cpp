#include "modules/nodes/views/NodesView.h"

#include "engine/manager/ClashManager.h"
#include "engine/service/ClashService.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/nodes/controllers/NodesController.h"
#include "modules/nodes/widgets/NodeCard.h"
#include "modules/nodes/widgets/NodeList.h"
#include "modules/nodes/widgets/RefreshIconButton.h"
#include "network/ApiService.h"
#include "routes/DependencyContainer.h"
#include "routes/Navigator.h"
#include "settings/AppConfigManager.h"
#include "support/AccessibilityTree.h"
#include "support/EventWait.h"
#include "support/LogInspection.h"
#include "support/NodesPageFixture.h"
#include "support/PaintCounter.h"
#include "support/Screenshot.h"
#include "support/TestNodes.h"
#include "support/VirtualTime.h"
#include "theme/AppTheme.h"
#include "widgets/PullToRefresh.h"

#include <QFontDatabase>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gmock/gmock.h>

using Json = nlohmann::ordered_json;

namespace {

// The service's list: the three nodes the core knows, a node without id, and a namesake.
Json serviceNodes() {
    return Json::array({nodeJson(1, "香港 01", "v2ray", 1, "流媒体 | 1x"), nodeJson(std::nullopt, "日本 02", "trojan"),
                        nodeJson(2, "日本 02", "trojan", 0, "0.5x"), nodeJson(3, "美国 03", "v2ray", 0),
                        nodeJson(4, "日本 02", "ss")});
}

class NodesViewTest : public NodesPageFixture {
protected:
    void SetUp() override {
        NodesPageFixture::SetUp();
        api.setRecord(QStringLiteral("nodes"), serviceNodes());
    }
};

TEST_F(NodesViewTest, TheFirstLoadShowsTheServicesListAndMarksTheSavedNode) {
    startCore();
    ASSERT_TRUE(runOnVirtualTime(clock(), AppConfigManager::getInstance().setSelectedNode(testNode(2, QStringLiteral("日本 02 (2)")))));
    setFault(QStringLiteral("slow"));
    open(false);
    EXPECT_EQ(view().shownState(), QStringLiteral("initializing"));
    saveScreenshot(rootView(), QStringLiteral("nodes_loading"));
    setFault(QStringLiteral("none"));
    ASSERT_TRUE(drive([&] { return !controller().isInitializing.get(); }));

    EXPECT_EQ(view().shownState(), QStringLiteral("list"));
    // Namesakes are numbered in the service's order.
    EXPECT_EQ(cardNames(), (std::vector<QString>{QStringLiteral("香港 01"), QStringLiteral("日本 02"), QStringLiteral("日本 02 (2)"),
                                                 QStringLiteral("美国 03"), QStringLiteral("日本 02 (3)")}));
    // The saved name reaches the dashboard, and the node of that name is marked.
    EXPECT_EQ(dashboard().selectedNodeName.get(), QStringLiteral("日本 02 (2)"));
    EXPECT_EQ(controller().selectedNodeId.get(), 2);
    EXPECT_FALSE(card(1)->isSelected());
    EXPECT_TRUE(card(2)->isSelected());
    EXPECT_FALSE(card(4)->isSelected());
    EXPECT_TRUE(appLogged(QStringLiteral("节点页面初始化完成")));
    EXPECT_TRUE(view().testAllButton()->isVisible() == manager().isRunning());
}

TEST_F(NodesViewTest, EveryStatusOnItsCard) {
    startCore();
    open();
    ASSERT_TRUE(manager().isRunning());
    controller().selectedNodeId.set(1);
    controller().latencies.update([](QHash<qint64, int> &all) {
        all.insert(1, 42);
        all.insert(2, 150);
        all.insert(3, 250);
        all.insert(4, -1);
    });
    settle();
    EXPECT_EQ(card(0)->statusText(), QStringLiteral("正常"));
    EXPECT_EQ(card(1)->statusText(), QStringLiteral("未测试"));
    EXPECT_EQ(card(4)->statusText(), QStringLiteral("超时"));
    EXPECT_TRUE(card(0)->testButton()->isVisible());
    saveScreenshot(rootView(), QStringLiteral("nodes_list"));
    // Read through the accessibility tree: the bar's buttons, each card and its test control named.
    EXPECT_THAT(accessibilityFaults(rootView()), ::testing::IsEmpty());
    for (const char *name : {"返回", "测试所有节点延迟", "刷新节点列表", "香港 01", "测试延迟: 香港 01"}) {
        QAccessibleInterface *control = accessibleNamed(rootView(), QString::fromUtf8(name));
        ASSERT_NE(control, nullptr) << name;
        EXPECT_EQ(control->role(), QAccessible::Button) << name;
    }
}

// A delay result or a new selection repaints the cards it changed, not the list: restyling every
// card at each result froze a page of a thousand nodes for seconds.
TEST_F(NodesViewTest, AResultOrASelectionRepaintsOnlyTheCardsItChanged) {
    startCore();
    open();
    ASSERT_TRUE(manager().isRunning());
    settle();
    PaintCounter painted(rootView());
    const auto paintedCards = [&] {
        std::vector<int> out;
        for (NodeCard *shown : view().nodeList()->cards()) {
            if (painted.widgets().contains(shown))
                out.push_back(int(view().nodeList()->rowOf(shown)));
        }
        return out;
    };
    controller().latencies.update([](QHash<qint64, int> &all) { all.insert(3, 120); });
    painted.flush();
    EXPECT_EQ(paintedCards(), std::vector<int>{3});
    EXPECT_EQ(card(3)->statusColour(), QColor(0x8B, 0xC3, 0x4A));

    painted.clear();
    controller().selectedNodeId.set(1);
    painted.flush();
    EXPECT_EQ(paintedCards(), std::vector<int>{0});
    painted.clear();
    controller().selectedNodeId.set(2);
    painted.flush();
    EXPECT_EQ(paintedCards(), (std::vector<int>{0, 2}));

    // The same state again touches nothing.
    painted.clear();
    controller().latencies.refresh();
    controller().selectedNodeId.refresh();
    painted.flush();
    EXPECT_TRUE(paintedCards().empty());

    // The face is painted: the selected card's border in blue, the others in the card colour.
    const QImage selected = card(2)->grab().toImage();
    const QImage plain = card(0)->grab().toImage();
    const int y = selected.height() / 2;
    const int edge = NodeCard::kShadowMargin;
    EXPECT_LT(selected.pixelColor(edge + 1, y).red(), 0xB0) << selected.pixelColor(edge + 1, y).name().toStdString();
    EXPECT_GT(plain.pixelColor(edge + 1, y).red(), 0xF0) << plain.pixelColor(edge + 1, y).name().toStdString();
}

// Node names begin with their country's flag: drawn from the colour emoji font behind the text
// font, not as empty boxes (the screenshot shows it). 200 nodes, as a large subscription has.
TEST_F(NodesViewTest, ALargeSubscriptionWithFlagsInItsNames) {
    static const char *const places[] = {"🇭🇰 香港", "🇯🇵 日本", "🇺🇸 美国", "🇸🇬 新加坡", "🇹🇼 台湾"};
    Json nodes = Json::array();
    for (int i = 1; i <= 200; ++i) {
        const std::string name = std::string(places[(i - 1) % 5]) + " " + (i < 10 ? "0" : "") + std::to_string(i);
        nodes.push_back(nodeJson(i, name.c_str(), i % 3 ? "v2ray" : "trojan", i % 2, i % 4 ? "" : "流媒体 | 1x"));
    }
    api.setRecord(QStringLiteral("nodes"), nodes);
    startCore();
    open();
    ASSERT_EQ(view().nodeList()->rowCount(), 200);
    controller().latencies.update([](QHash<qint64, int> &all) {
        for (int id = 1; id <= 200; id += 2)
            all.insert(id, id % 7 == 0 ? -1 : 20 * id);
    });
    settle();
    // The text font lacks the flags: the theme names the colour emoji font, installed, behind it.
    EXPECT_TRUE(QFontDatabase::families().contains(QStringLiteral("Noto Color Emoji")));
    EXPECT_EQ(AppTheme::font(16).families(), (QStringList{AppTheme::fontFamily(), QStringLiteral("Noto Color Emoji")}));
    // The flag of "🇭🇰 香港 01" comes from the emoji font: its pixels are coloured, where the text
    // font draws grey or black and a missing glyph an empty box.
    const QString flag = QString::fromUtf8("🇭🇰");
    QFontMetrics metrics(AppTheme::font(16));
    const QImage first = card(0)->grab().toImage();
    int coloured = 0;
    for (int x = NodeCard::kShadowMargin + 12; x < NodeCard::kShadowMargin + 12 + metrics.horizontalAdvance(flag); ++x) {
        for (int y = 0; y < first.height() / 2; ++y) {
            const QColor c = first.pixelColor(x, y);
            coloured += std::abs(c.red() - c.green()) > 60 || std::abs(c.green() - c.blue()) > 60;
        }
    }
    EXPECT_GT(coloured, 20);
    saveScreenshot(rootView(), QStringLiteral("nodes_200_flags"));
}

TEST_F(NodesViewTest, TheTestControlsFollowTheCoreWithinOnePoll) {
    startCore();
    open();
    EXPECT_TRUE(view().testAllButton()->isVisible());
    // The dashboard's start-up asks the core's status; an answer that lands after the stop would
    // rightly say the core answers. Only a stop after it tells what the poll follows.
    ASSERT_TRUE(drive([&] { return !dashboard().isInitializing.get(); }));
    ASSERT_TRUE(runOnVirtualTime(clock(), manager().stopClash()));
    clock().advance(NodesController::kRunningPollMs);
    settle();
    EXPECT_FALSE(view().testAllButton()->isVisible());
    EXPECT_FALSE(card(0)->testButton()->isVisible());
    saveScreenshot(rootView(), QStringLiteral("nodes_core_stopped"));

    // A stopped core tests nothing: -1 for every node, and the test-all snackbar.
    controller().testAllNodesLatency();
    settle();
    ASSERT_TRUE(lastSnackbar());
    EXPECT_EQ(lastSnackbar()->title, QStringLiteral("延迟测试失败"));
    EXPECT_EQ(lastSnackbar()->message, QStringLiteral("Clash 服务未运行，无法测试延迟"));
    runOnVirtualTime(clock(), controller().testNodeLatency(controller().nodes.get()[0]));
    EXPECT_EQ(controller().latencyOf(controller().nodes.get()[0]), -1);
    EXPECT_TRUE(core->received(QStringLiteral("asyncTestDelay")).empty());

    ASSERT_TRUE(runOnVirtualTime(clock(), manager().startClash()));
    clock().advance(NodesController::kRunningPollMs);
    settle();
    EXPECT_TRUE(view().testAllButton()->isVisible());
}

TEST_F(NodesViewTest, TestAllRunsOneTestAtATimeAndSkipsNodesWithoutId) {
    startCore({{"actions", {{"asyncTestDelay", {{"delayMs", 30}}}}}});
    ASSERT_TRUE(runOnVirtualTime(clock(), manager().updateConfig(false, false)));
    open();
    auto testing = controller().testAllNodesLatency();
    ASSERT_TRUE(waitUntil([&] { return appLogged(QStringLiteral("所有节点延迟测试完成")); }));
    // One test at a time: every test's result is logged before the next test starts.
    QString order;
    for (const QString &line : loggedMessages()) {
        const QChar step = line.startsWith(QStringLiteral("测试节点延迟: ")) ? u'S' : line.startsWith(QStringLiteral("节点[")) ? u'R' : u' ';
        if (step != u' ' && (order.isEmpty() || order.back() != step))
            order += step;
    }
    EXPECT_EQ(order, QStringLiteral("SRSRSRSR"));
    std::vector<std::string> asked;
    for (const auto &line : core->received(QStringLiteral("asyncTestDelay")))
        asked.push_back(line.data.value("proxy-name", ""));
    EXPECT_EQ(asked, (std::vector<std::string>{"香港 01", "日本 02 (2)", "美国 03", "日本 02 (3)"}));
    // Known proxies answer a delay; the core does not know node 4, whose protocol it was not given.
    EXPECT_GT(controller().latencyOf(controller().nodes.get()[0]).value_or(-1), 0);
    EXPECT_FALSE(controller().latencyOf(controller().nodes.get()[1]));
    EXPECT_EQ(lastSnackbar()->title, QStringLiteral("延迟测试"));
    EXPECT_EQ(lastSnackbar()->message, QStringLiteral("所有节点延迟测试完成"));
}

// Each control of the page pressed through the page, and what reached the stand-in core and the
// service: a card's "测试" tests that node and chooses nothing; the test-all button tests every
// node and fetches nothing; the refresh button fetches and reports; a pull fetches without a
// report; the back button only leaves.
TEST_F(NodesViewTest, EachControlReachesItsOwnAction) {
    startCore({{"actions", {{"asyncTestDelay", {{"delayMs", 5}}}}}});
    ASSERT_TRUE(runOnVirtualTime(clock(), manager().updateConfig(false, false)));
    open();
    const auto fetches = [&] { return api.requestsTo(kNodesPath).size(); };
    const auto tested = [&] {
        std::vector<std::string> names;
        for (const auto &line : core->received(QStringLiteral("asyncTestDelay")))
            names.push_back(line.data.value("proxy-name", ""));
        return names;
    };
    const auto fetchedBefore = fetches();

    {
        SCOPED_TRACE("a card's test control");
        QTest::mouseClick(card(3)->testButton(), Qt::LeftButton);
        ASSERT_TRUE(drive([&] { return controller().latencyOf(controller().nodes.get()[3]).has_value(); }));
        EXPECT_EQ(tested(), std::vector<std::string>{"美国 03"});
        EXPECT_EQ(navigator().currentRoute(), QStringLiteral("/nodes"));
        EXPECT_EQ(controller().selectedNodeId.get(), -1);
        EXPECT_THAT(switches(), ::testing::IsEmpty());
    }
    {
        SCOPED_TRACE("the test-all button");
        QTest::mouseClick(view().testAllButton(), Qt::LeftButton);
        ASSERT_TRUE(drive([&] { return appLogged(QStringLiteral("所有节点延迟测试完成")); }));
        EXPECT_EQ(tested().size(), 5u);
        EXPECT_EQ(fetches(), fetchedBefore);
        EXPECT_FALSE(controller().isRefreshing.get());
    }
    {
        SCOPED_TRACE("the refresh button");
        SnackbarHost::clearHistory();
        QTest::mouseClick(view().refreshButton(), Qt::LeftButton);
        ASSERT_TRUE(drive([&] { return !controller().isRefreshing.get(); }));
        EXPECT_EQ(fetches(), fetchedBefore + 1);
        ASSERT_TRUE(lastSnackbar());
        EXPECT_EQ(lastSnackbar()->title, QStringLiteral("刷新成功"));
        EXPECT_EQ(tested().size(), 5u);
    }
    {
        SCOPED_TRACE("pulling the list");
        SnackbarHost::clearHistory();
        view().listArea()->triggerRefresh();
        ASSERT_TRUE(drive([&] { return !view().listArea()->isRefreshing(); }));
        EXPECT_EQ(fetches(), fetchedBefore + 2);
        EXPECT_TRUE(snackbars().empty());
    }
    {
        SCOPED_TRACE("the back button");
        QTest::mouseClick(view().backButton(), Qt::LeftButton);
        settle();
        EXPECT_EQ(navigator().currentRoute(), QStringLiteral("/below"));
        EXPECT_THAT(switches(), ::testing::IsEmpty());
        EXPECT_EQ(dashboard().selectedNodeName.get(), AppConfigManager::kNoNodeSelected);
    }
}

// A delay of 0 ms is no answer: the card reads "超时" in grey, never "正常" in green.
TEST_F(NodesViewTest, AZeroDelayReadsAsATimeOut) {
    startCore({{"actions", {{"asyncTestDelay", {{"reply", "data"}, {"data", {{"name", "香港 01"}, {"value", 0}}}}}}}});
    ASSERT_TRUE(runOnVirtualTime(clock(), manager().updateConfig(false, false)));
    open();
    QTest::mouseClick(card(0)->testButton(), Qt::LeftButton);
    ASSERT_TRUE(drive([&] { return controller().latencyOf(controller().nodes.get()[0]).has_value(); }));
    EXPECT_EQ(controller().latencyOf(controller().nodes.get()[0]), -1);
    EXPECT_EQ(card(0)->statusText(), QStringLiteral("超时"));
    EXPECT_EQ(card(0)->statusColour(), QColor(0x9E, 0x9E, 0x9E));
}

// The first load saves the node it marks: the saved selection becomes that node of the list,
// with its id, even when only the name was remembered from elsewhere.
TEST_F(NodesViewTest, TheFirstLoadSavesTheNodeItMarks) {
    startCore();
    ASSERT_TRUE(runOnVirtualTime(clock(), AppConfigManager::getInstance().setSelectedNode(testNode(99, QStringLiteral("美国 03")))));
    open();
    EXPECT_EQ(controller().selectedNodeId.get(), 3);
    ASSERT_TRUE(drive([&] {
        const auto saved = runOnVirtualTime(clock(), AppConfigManager::getInstance().getSelectedNode());
        return saved && saved->id == 3;
    }));
}

struct SelectCase {
    const char *name;
    std::optional<QString> mode;
    const char *group;
};

class NodesViewSelect : public NodesViewTest, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(NodesViewSelect, ChoosingANodeWritesTheThreePlacesAndCloses) {
    startCore();
    AppConfigModel config = AppConfigManager::getInstance().config();
    config.mode = GetParam().mode;
    ASSERT_TRUE(runOnVirtualTime(clock(), AppConfigManager::getInstance().updateConfig(config)));
    ASSERT_TRUE(runOnVirtualTime(clock(), manager().updateConfig(false, false)));
    open();
    QTest::mouseClick(card(3), Qt::LeftButton);
    settle();
    EXPECT_EQ(navigator().currentRoute(), QStringLiteral("/below"));
    ASSERT_TRUE(drive([&] { return !switches().empty() && appLogged(QStringLiteral("已选择节点并保存: 美国 03")); }));
    EXPECT_EQ(dashboard().selectedNodeName.get(), QStringLiteral("美国 03"));
    EXPECT_EQ(savedName(), QStringLiteral("美国 03"));
    EXPECT_EQ(switches(), std::vector<std::string>{std::string(GetParam().group) + " -> 美国 03"});
    EXPECT_TRUE(appLogged(QStringLiteral("已选择节点: 美国 03")));
}

INSTANTIATE_TEST_SUITE_P(Modes, NodesViewSelect,
                         ::testing::Values(SelectCase{"Global", QStringLiteral("global"), "GLOBAL"},
                                           SelectCase{"CapitalGlobal", QStringLiteral("Global"), "Proxy"},
                                           SelectCase{"Rule", QStringLiteral("rule"), "Proxy"},
                                           SelectCase{"None", std::nullopt, "Proxy"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The core refusing the switch leaves the traffic on the node in use: the dashboard and the saved
// selection keep naming it, and an orange snackbar gives the core's reason.
TEST_F(NodesViewTest, ASwitchTheCoreRefusesKeepsTheNodeInUseAndSaysWhy) {
    startCore({{"actions", {{"changeProxy", {{"reply", "data"}, {"data", "节点不可用"}}}}}});
    ASSERT_TRUE(runOnVirtualTime(clock(), manager().updateConfig(false, false)));
    ASSERT_TRUE(runOnVirtualTime(clock(), AppConfigManager::getInstance().setSelectedNode(testNode(1, QStringLiteral("香港 01")))));
    open();
    ASSERT_EQ(dashboard().selectedNodeName.get(), QStringLiteral("香港 01"));
    QTest::mouseClick(card(3), Qt::LeftButton);
    settle();
    EXPECT_EQ(navigator().currentRoute(), QStringLiteral("/below"));
    ASSERT_TRUE(drive([&] { return lastSnackbar() && lastSnackbar()->title == QStringLiteral("切换节点失败"); }));
    EXPECT_EQ(lastSnackbar()->message, QStringLiteral("切换代理失败: 节点不可用"));
    EXPECT_EQ(lastSnackbar()->options.backgroundColor, QColor(0xFF, 0x98, 0x00));
    EXPECT_EQ(switches(), std::vector<std::string>{"Proxy -> 美国 03"});
    EXPECT_EQ(dashboard().selectedNodeName.get(), QStringLiteral("香港 01"));
    EXPECT_EQ(savedName(), QStringLiteral("香港 01"));
    saveScreenshot(rootView(), QStringLiteral("nodes_switch_refused"));

    // A core that answers but carries no traffic yet (no listeners): the choice is what the next
    // start uses, shown and saved at once; the refused switch is only logged.
    ASSERT_TRUE(runOnVirtualTime(clock(), manager().stopClash()));
    runOnVirtualTime(clock(), manager().getServiceStatusInfo());
    ASSERT_TRUE(manager().isRunning());
    ASSERT_FALSE(manager().listenersStarted());
    SnackbarHost::clearHistory();
    ASSERT_TRUE(navigator().push(QStringLiteral("/nodes")));
    ASSERT_TRUE(drive([&] { return !controller().isInitializing.get(); }));
    QTest::mouseClick(card(3), Qt::LeftButton);
    settle();
    EXPECT_EQ(dashboard().selectedNodeName.get(), QStringLiteral("美国 03"));
    ASSERT_TRUE(drive([&] { return switches().size() == 2 && appLogged(QStringLiteral("已选择节点并保存: 美国 03")); }));
    EXPECT_EQ(savedName(), QStringLiteral("美国 03"));
    EXPECT_TRUE(snackbars().empty());
}

TEST_F(NodesViewTest, ChoosingWithTheCoreStoppedOrANodeWithoutIdOrName) {
    startCore();
    api.setRecord(QStringLiteral("nodes"), Json::array({nodeJson(std::nullopt, "无编号"), nodeJson(7, ""), nodeJson(8, "新加坡 08")}));
    open();
    // The dashboard's start-up load probes the core and, finding it alive, marks it running; when
    // that came after the core stopped, the core would be running again. The load ends first.
    ASSERT_TRUE(drive([] { return !dashboard().isInitializing.get(); }, 15000));
    ASSERT_TRUE(runOnVirtualTime(clock(), manager().stopClash()));
    ASSERT_FALSE(manager().isRunning());

    // Without id: nothing changes and the page stays.
    QTest::mouseClick(card(0), Qt::LeftButton);
    settle();
    EXPECT_EQ(navigator().currentRoute(), QStringLiteral("/nodes"));
    EXPECT_EQ(controller().selectedNodeId.get(), -1);

    // Without name: marked, the page closes, nothing else changes.
    QPointer<NodesController> page(&controller());
    page->selectNode(page->nodes.get()[1]);
    settle();
    EXPECT_EQ(navigator().currentRoute(), QStringLiteral("/below"));
    EXPECT_EQ(dashboard().selectedNodeName.get(), AppConfigManager::kNoNodeSelected);

    // A stopped core is left alone; the name and the preferences still change.
    ASSERT_TRUE(navigator().push(QStringLiteral("/nodes")));
    ASSERT_TRUE(drive([&] { return !controller().isInitializing.get(); }));
    QTest::mouseClick(card(2), Qt::LeftButton);
    settle();
    EXPECT_EQ(dashboard().selectedNodeName.get(), QStringLiteral("新加坡 08"));
    ASSERT_TRUE(drive([&] { return appLogged(QStringLiteral("已选择节点并保存: 新加坡 08")); }));
    EXPECT_EQ(savedName(), QStringLiteral("新加坡 08"));
    EXPECT_THAT(switches(), ::testing::IsEmpty());
}

TEST_F(NodesViewTest, AFailedFirstLoadShowsTheErrorThenTheEmptyState) {
    startCore();
    setFault(QStringLiteral("status500"));
    open(false);
    ASSERT_TRUE(drive([&] { return !controller().isInitializing.get(); }, 15000));
    EXPECT_THAT(snackbars(), ::testing::Contains(::testing::Field(&SnackbarHost::Request::title, QStringLiteral("错误"))));
    EXPECT_EQ(view().shownState(), QStringLiteral("empty"));
    saveScreenshot(rootView(), QStringLiteral("nodes_empty"));

    // The empty state's button refreshes; while it runs it is disabled.
    setFault(QStringLiteral("none"));
    QTest::mouseClick(view().emptyRefreshButton(), Qt::LeftButton);
    EXPECT_TRUE(controller().isRefreshing.get());
    EXPECT_FALSE(view().emptyRefreshButton()->isEnabled());
    EXPECT_EQ(view().emptyRefreshButton()->text(), QStringLiteral("正在刷新..."));
    saveScreenshot(rootView(), QStringLiteral("nodes_empty_refreshing"));
    ASSERT_TRUE(drive([&] { return !controller().isRefreshing.get(); }));
    EXPECT_EQ(view().nodeList()->rowCount(), 5);
    EXPECT_EQ(lastSnackbar()->title, QStringLiteral("刷新成功"));
    EXPECT_EQ(lastSnackbar()->message, QStringLiteral("已获取5个节点"));
}

TEST_F(NodesViewTest, AFailedRefreshKeepsTheList) {
    startCore();
    open();
    setFault(QStringLiteral("status500"));
    QTest::mouseClick(view().refreshButton(), Qt::LeftButton);
    EXPECT_TRUE(view().refreshingBadge()->isVisible());
    EXPECT_FALSE(view().refreshButton()->isEnabled());
    EXPECT_EQ(view().refreshButton()->toolTip(), QStringLiteral("正在刷新..."));
    // A pill: its corners are round, where a radius the style sheet could not fit drew them square.
    const QImage badge = view().refreshingBadge()->grab().toImage();
    EXPECT_EQ(badge.pixelColor(1, 1).alpha(), 0) << badge.pixelColor(1, 1).name().toStdString();
    EXPECT_EQ(badge.pixelColor(badge.width() / 2, badge.height() / 2 - 1).alpha(), 255);
    saveScreenshot(rootView(), QStringLiteral("nodes_refreshing"));
    ASSERT_TRUE(drive([&] { return !controller().isRefreshing.get(); }, 15000));
    EXPECT_EQ(lastSnackbar()->title, QStringLiteral("刷新失败"));
    EXPECT_EQ(lastSnackbar()->message, QStringLiteral("获取节点列表失败，请重试"));
    EXPECT_EQ(view().nodeList()->rowCount(), 5);
    EXPECT_FALSE(view().refreshingBadge()->isVisible());
}

TEST_F(NodesViewTest, TheRefreshIconFadesAndTurnsInThreeHundredMilliseconds) {
    startCore();
    open();
    AppTheme::setAnimationsEnabled(true);
    RefreshIconButton *icon = view().refreshButton();
    icon->setRefreshing(true);
    EXPECT_DOUBLE_EQ(icon->progress(), 0.0);
    clock().advance(150);
    EXPECT_NEAR(icon->progress(), 0.5, 0.06);
    clock().advance(200);
    EXPECT_DOUBLE_EQ(icon->progress(), 1.0);
    // Back half-way: the fade reverses from where it is.
    icon->setRefreshing(false);
    clock().advance(96);
    icon->setRefreshing(true);
    EXPECT_NEAR(icon->progress(), 0.68, 0.06);
    AppTheme::setAnimationsEnabled(false);
}

TEST_F(NodesViewTest, LeavingWhileATestAllOrARefreshRunsIsSafe) {
    // The core leaves the delay test unanswered, so it is still in flight when the page goes.
    startCore({{"actions", {{"asyncTestDelay", {{"reply", "none"}}}}}});
    open();
    controller().testAllNodesLatency();
    setFault(QStringLiteral("slow"));
    controller().refreshNodes();
    settle();
    ASSERT_TRUE(navigator().pop());
    settle();
    EXPECT_FALSE(DependencyContainer::instance().isMade<NodesController>());
    setFault(QStringLiteral("none"));
    // The test in flight ends, at its time-out, for a page that is gone, and the released refresh
    // is answered meanwhile; no further test starts: one more round trip on the same socket
    // reaches the core after any test sent before it.
    ASSERT_TRUE(drive([&] { return appLogged(QStringLiteral("测试节点延迟失败")); }, 20000));
    runOnVirtualTime(clock(), service().getTraffic());
    EXPECT_EQ(core->received(QStringLiteral("asyncTestDelay")).size(), 1u);
}

} // namespace

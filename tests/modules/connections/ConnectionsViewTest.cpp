#include "modules/connections/views/ConnectionsView.h"

#include "engine/manager/ClashManager.h"
#include "engine/service/ClashService.h"
#include "foundation/AppLogger.h"
#include "modules/connections/bindings/ConnectionsBinding.h"
#include "modules/connections/controllers/ConnectionsController.h"
#include "modules/connections/widgets/ConnectionCard.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"
#include "routes/Navigator.h"
#include "support/AccessibilityTree.h"
#include "support/CorePageFixture.h"
#include "support/EventWait.h"
#include "support/LogInspection.h"
#include "support/VirtualTime.h"
#include "widgets/PullToRefresh.h"

#include <QLabel>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <gmock/gmock.h>

using Json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

// The connections tab on a route of its own, against the stand-in core.
class ConnectionsViewTest : public CorePageFixture {
protected:
    void SetUp() override {
        CorePageFixture::SetUp();
        AppPages::add(AppPage::route(QStringLiteral("/connections"), [] { ConnectionsBinding::dependencies(); },
                                     [] { return new ConnectionsView; }));
        AppPages::add(AppPage::route(QStringLiteral("/elsewhere"), [] {}, [] { return new QWidget; }));
    }
    void TearDown() override {
        AppPages::remove(QStringLiteral("/connections"));
        AppPages::remove(QStringLiteral("/elsewhere"));
        CorePageFixture::TearDown();
    }

    // Opens the page and waits for its first snapshot.
    void open() {
        startShell(QStringLiteral("/connections"));
        ASSERT_TRUE(waitUntil([&] { return appLogged(QStringLiteral("刷新连接成功")); }));
        sync();
    }

    ConnectionsView &view() const { return *qobject_cast<ConnectionsView *>(navigator().currentView()); }
    static ConnectionsController &controller() { return *DependencyContainer::instance().find<ConnectionsController>(); }

    std::vector<QString> titles() const {
        std::vector<QString> out;
        for (ConnectionCard *card : view().cards())
            out.push_back(card->title());
        return out;
    }

    // A connection event as the core pushes it, data as a map.
    static ControlMessage event(const std::string &type, const Json &record) {
        Json message = {{"method", "message"}, {"data", {{"type", type}, {"data", record}}}};
        return ControlMessage(QByteArray::fromStdString(message.dump()), QStringLiteral("message"));
    }

    // Brings the cards up to date and lets the layout settle, as the next frame would.
    void sync() {
        view().syncNow();
        settle();
    }

    void click(QAbstractButton *button) {
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }

    // Waits for the snackbar that a close reports.
    bool waitForSnackbar(std::size_t count) {
        return waitUntil([&] { return snackbars().size() >= count; });
    }
};

TEST_F(ConnectionsViewTest, ASnapshotShowsTheNewestFortyFirstAndCountsAll) {
    startCore({{"initialConnections", 55}});
    open();
    EXPECT_EQ(controller().connectionCount.get(), 55);
    EXPECT_EQ(view().shownState(), QStringLiteral("list"));
    ASSERT_EQ(view().cards().size(), 40u);
    EXPECT_EQ(titles().front(), QStringLiteral("host55.example"));
    EXPECT_EQ(titles().back(), QStringLiteral("host16.example"));
    EXPECT_TRUE(view().closeAllButton()->isVisible());
    EXPECT_TRUE(loggedMessages().contains(QStringLiteral("连接数量已限制为最大 40 个")));
    EXPECT_TRUE(loggedMessages().contains(QStringLiteral("刷新连接成功，获取到55个连接")));
    saveScreenshot(rootView(), QStringLiteral("connections_list"));
    // Read through the accessibility tree: every card a text with its rows, every button named.
    EXPECT_THAT(accessibilityFaults(rootView()), ::testing::IsEmpty());
    QAccessibleInterface *close = accessibleNamed(rootView(), QStringLiteral("关闭连接: host55.example"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->role(), QAccessible::Button);
    EXPECT_NE(accessibleNamed(rootView(), QStringLiteral("关闭所有连接")), nullptr);
}

// A rule that does not fit beside the chain goes to a line of its own instead of being cut.
TEST_F(ConnectionsViewTest, ALongRuleWrapsBelowTheChain) {
    startCore({{"initialConnections", 0}});
    open();
    const auto record = [](const char *id, const char *payload) {
        return Json{{"id", id},
                    {"metadata", {{"host", std::string(id) + ".example"}, {"network", "tcp"}, {"type", "HTTPS"}}},
                    {"chains", {"香港 01", "Proxy"}},
                    {"rule", "DomainSuffix"},
                    {"rulePayload", payload}};
    };
    controller().handleMessage(event("request", record("short", "a.io")));
    controller().handleMessage(event("request", record("long", "very-long-subdomain.streaming-service.example.com")));
    sync();
    ASSERT_EQ(view().cards().size(), 2u);
    ConnectionCard *longRule = view().cards()[0];
    ConnectionCard *shortRule = view().cards()[1];
    EXPECT_TRUE(longRule->ruleWrapped());
    EXPECT_FALSE(shortRule->ruleWrapped());
    EXPECT_GT(longRule->height(), shortRule->height());
    saveScreenshot(rootView(), QStringLiteral("connections_rule_wrapped"));
}

// A card shows "开始时间" only for a record with a start and "进程" only for one with a process.
TEST_F(ConnectionsViewTest, TheStartAndProcessRowsOnlyWhenTheRecordHasThem) {
    startCore({{"initialConnections", 0}});
    open();
    controller().handleMessage(event("request", {{"id", "bare"}, {"metadata", {{"host", "bare.example"}, {"network", "tcp"}}}}));
    controller().handleMessage(event("request", {{"id", "full"},
                                                 {"start", "2025-03-01T12:34:56Z"},
                                                 {"metadata", {{"host", "full.example"}, {"network", "tcp"},
                                                               {"processPath", "/Applications/Safari.app/Contents/MacOS/Safari"}}}}));
    sync();
    ASSERT_EQ(view().cards().size(), 2u);
    const auto labels = [](ConnectionCard *card) {
        QStringList out;
        for (const QString &row : card->rows())
            out << row.section(QStringLiteral(": "), 0, 0);
        return out;
    };
    EXPECT_EQ(labels(view().cards()[0]), (QStringList{QStringLiteral("开始时间"), QStringLiteral("源地址"), QStringLiteral("目标地址"),
                                                      QStringLiteral("进程"), QStringLiteral("网络类型")}));
    EXPECT_EQ(labels(view().cards()[1]), (QStringList{QStringLiteral("源地址"), QStringLiteral("目标地址"), QStringLiteral("网络类型")}));
}

// The ids of closed connections are kept until more than 80 gather: 80 stay through a
// clean-up, 81 are dropped by it.
TEST_F(ConnectionsViewTest, TheClosedIdsAreDroppedOnlyPastEighty) {
    startCore({{"initialConnections", 0}});
    open();
    // A record without a start stays through every clean-up, so the clean-up has a list to run on.
    controller().handleMessage(event("request", {{"id", "kept"}, {"metadata", {{"host", "kept.example"}}}}));
    for (int i = 0; i < 80; ++i)
        controller().handleMessage(event("close", {{"id", "closed-" + std::to_string(i)}}));
    ASSERT_EQ(controller().closedConnectionIds.size(), 80);
    clock().advance(ConnectionsController::kCleanupIntervalMs);
    EXPECT_EQ(controller().closedConnectionIds.size(), 80);
    controller().handleMessage(event("close", {{"id", "closed-80"}}));
    clock().advance(ConnectionsController::kCleanupIntervalMs);
    EXPECT_TRUE(controller().closedConnectionIds.isEmpty());
    EXPECT_TRUE(loggedMessages().contains(QStringLiteral("已清理已关闭连接ID缓存")));
    sync();
    EXPECT_EQ(view().cards().size(), 1u);
}

TEST_F(ConnectionsViewTest, EventsOfTheCoreChangeOnlyTheirCards) {
    startCore({{"initialConnections", 3}});
    open();
    const std::vector<ConnectionCard *> before = view().cards();
    ASSERT_EQ(before.size(), 3u);

    controller().handleMessage(event("request", {{"id", "standin-2"}, {"metadata", {{"host", "renamed.example"}}}}));
    controller().handleMessage(event("request", {{"id", "fresh"}, {"metadata", {{"host", ""}, {"destinationIP", "10.1.2.3"}}}}));
    sync();
    const std::vector<ConnectionCard *> after = view().cards();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0]->title(), QStringLiteral("10.1.2.3"));
    // The updated record keeps its card and its place.
    EXPECT_EQ(after[2], before[1]);
    EXPECT_EQ(after[2]->title(), QStringLiteral("renamed.example"));
    EXPECT_EQ(after[1], before[0]);
    EXPECT_EQ(controller().connectionCount.get(), 4);

    controller().handleMessage(event("close", {{"id", "standin-3"}}));
    sync();
    EXPECT_EQ(view().cards().size(), 3u);
    EXPECT_TRUE(loggedMessages().contains(QStringLiteral("关闭连接: standin-3, 移除前: 4, 移除后: 3")));

    // A malformed event and an id that is not text are logged and change nothing.
    controller().handleMessage(ControlMessage(R"({"method":"message","data":"{oops"})", QStringLiteral("message")));
    controller().handleMessage(event("request", {{"id", 42}}));
    sync();
    EXPECT_EQ(view().cards().size(), 3u);
    EXPECT_THAT(loggedMessages().join(u'\n').toStdString(), HasSubstr("解析连接事件字符串失败: "));
    EXPECT_THAT(loggedMessages().join(u'\n').toStdString(), HasSubstr("处理连接事件失败: "));
}

TEST_F(ConnectionsViewTest, AnEventNestedTooDeepIsLoggedAndChangesNothing) {
    startCore({{"initialConnections", 3}});
    open();
    // Read whole, the record's first copy overflowed the stack.
    const std::string deep = R"({"type":"request","data":{"id":"deep","metadata":{"host":)" + std::string(20000, '[') +
                             std::string(20000, ']') + "}}}";
    const Json message = {{"method", "message"}, {"data", deep}};
    controller().handleMessage(ControlMessage(QByteArray::fromStdString(message.dump()), QStringLiteral("message")));
    sync();
    EXPECT_EQ(view().cards().size(), 3u);
    EXPECT_THAT(loggedMessages().join(u'\n').toStdString(), HasSubstr("解析连接事件字符串失败: 不是有效的JSON"));
}

TEST_F(ConnectionsViewTest, TheCoresOwnEventsArriveOnTheStream) {
    startCore({{"initialConnections", 2}, {"eventIntervalMs", 20}});
    open();
    ASSERT_TRUE(waitUntil([&] {
        sync();
        return view().cards().size() >= 4;
    }));
    // Newest first: the stand-in numbers its connections in order.
    const int first = titles()[0].mid(4).section(u'.', 0, 0).toInt();
    const int second = titles()[1].mid(4).section(u'.', 0, 0).toInt();
    EXPECT_GT(first, second);
}

TEST_F(ConnectionsViewTest, TheCleanUpRunsEveryTwoMinutesOnTheClock) {
    startCore({{"initialConnections", 3}});
    open();
    // The stand-in's connections started at the clock's start; 360 s later they are stale.
    clock().advance(ConnectionsController::kCleanupIntervalMs);
    EXPECT_EQ(controller().connections().size(), 3);
    clock().advance(2 * ConnectionsController::kCleanupIntervalMs);
    settle();
    sync();
    EXPECT_EQ(controller().connections().size(), 0);
    EXPECT_EQ(view().shownState(), QStringLiteral("empty"));
    EXPECT_EQ(view().emptyText(), QStringLiteral("当前没有活跃连接"));
}

TEST_F(ConnectionsViewTest, EmptyStates) {
    startCore({{"initialConnections", 0}});
    open();
    EXPECT_EQ(view().shownState(), QStringLiteral("empty"));
    EXPECT_EQ(view().emptyText(), QStringLiteral("当前没有活跃连接"));
    EXPECT_FALSE(view().closeAllButton()->isVisible());
    saveScreenshot(rootView(), QStringLiteral("connections_empty"));

    // The core stops while cards are shown: the next change reads the running flag again.
    controller().handleMessage(event("request", {{"id", "a"}, {"metadata", {{"host", "a.example"}}}}));
    sync();
    EXPECT_EQ(view().shownState(), QStringLiteral("list"));
    ASSERT_TRUE(runOnVirtualTime(clock(), manager().stopClash()));
    controller().handleMessage(event("request", {{"id", "b"}, {"metadata", {{"host", "b.example"}}}}));
    sync();
    EXPECT_EQ(view().shownState(), QStringLiteral("empty"));
    EXPECT_EQ(view().emptyText(), QStringLiteral("core未运行，无法获取连接信息"));
    // Two connections are still counted, but a stopped core has nothing to close.
    EXPECT_EQ(controller().connectionCount.get(), 2);
    EXPECT_FALSE(view().closeAllButton()->isVisible());
    saveScreenshot(rootView(), QStringLiteral("connections_stopped"));
}

TEST_F(ConnectionsViewTest, ACoreThatNeverStartedIsNotAsked) {
    startCore({{"initialConnections", 4}}, false);
    open();
    EXPECT_EQ(view().shownState(), QStringLiteral("empty"));
    EXPECT_EQ(view().emptyText(), QStringLiteral("core未运行，无法获取连接信息"));
    EXPECT_TRUE(core->received(QStringLiteral("getConnections")).empty());
}

struct FailedSnapshot {
    const char *name;
    Json action;
};

class ConnectionsViewFailedSnapshot : public ConnectionsViewTest, public ::testing::WithParamInterface<FailedSnapshot> {};

TEST_P(ConnectionsViewFailedSnapshot, ReadsAsNoConnections) {
    startCore({{"initialConnections", 4}, {"actions", {{"getConnections", GetParam().action}}}});
    startShell(QStringLiteral("/connections"));
    // A reply that never comes runs into the time-out on the virtual clock.
    ASSERT_TRUE(waitUntil([&] {
        if (const auto next = clock().msUntilNextTimer(); next && *next <= 10000)
            clock().advance(*next);
        return !controller().isLoading.get() && controller().connectionCount.get() == 0 &&
               loggedMessages().contains(QStringLiteral("刷新连接成功，获取到0个连接"));
    }));
    sync();
    EXPECT_EQ(view().shownState(), QStringLiteral("empty"));
    EXPECT_EQ(view().emptyText(), QStringLiteral("当前没有活跃连接"));
}

INSTANTIATE_TEST_SUITE_P(Replies, ConnectionsViewFailedSnapshot,
                         ::testing::Values(FailedSnapshot{"Failure", {{"reply", "data"}, {"data", {{"success", false}, {"error", "忙"}}}}},
                                           FailedSnapshot{"EmptyMap", {{"reply", "data"}, {"data", Json::object()}}},
                                           FailedSnapshot{"NoReply", {{"reply", "none"}}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConnectionsViewTest, ASpinnerWhileTheFirstSnapshotLoads) {
    startCore({{"initialConnections", 2}, {"actions", {{"getConnections", {{"delayMs", 400}}}}}});
    startShell(QStringLiteral("/connections"));
    ASSERT_TRUE(waitUntil([&] { return controller().isLoading.get(); }));
    EXPECT_EQ(view().shownState(), QStringLiteral("loading"));
    saveScreenshot(rootView(), QStringLiteral("connections_loading"));
    ASSERT_TRUE(waitUntil([&] { return !controller().isLoading.get(); }));
    sync();
    EXPECT_EQ(view().cards().size(), 2u);
}

TEST_F(ConnectionsViewTest, PullingRefreshesAndHoldsTheIndicator) {
    startCore({{"initialConnections", 2}, {"actions", {{"getConnections", {{"delayMs", 300}}}}}});
    open();
    controller().handleMessage(event("close", {{"id", "standin-1"}}));
    sync();
    ASSERT_EQ(view().cards().size(), 1u);

    // A real drag down from the top of the list, past the threshold.
    QWidget *viewport = view().refreshArea()->scrollArea()->viewport();
    const QPoint start(viewport->width() / 2, 20);
    QTest::mousePress(viewport, Qt::LeftButton, {}, start);
    for (int y = 20; y <= 20 + 3 * PullToRefresh::kThreshold; y += 20)
        QTest::mouseMove(viewport, QPoint(start.x(), y));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(start.x(), 20 + 3 * PullToRefresh::kThreshold));
    EXPECT_TRUE(view().refreshArea()->isRefreshing());
    EXPECT_TRUE(view().refreshArea()->indicator()->isVisible());
    saveScreenshot(rootView(), QStringLiteral("connections_refreshing"));
    ASSERT_TRUE(waitUntil([&] { return !view().refreshArea()->isRefreshing(); }));
    EXPECT_FALSE(view().refreshArea()->indicator()->isVisible());
    sync();
    EXPECT_EQ(view().cards().size(), 2u);
    EXPECT_TRUE(controller().closedConnectionIds.isEmpty());
}

// The core names the host: the close question shows it as written, markup included.
TEST_F(ConnectionsViewTest, TheCloseQuestionNamesAHostOfMarkupAsWritten) {
    startCore({{"initialConnections", 2}});
    open();
    const QString host = QStringLiteral("<h1>evil</h1>.example");
    controller().handleMessage(event("request", {{"id", "standin-1"}, {"metadata", {{"host", host.toStdString()}}}}));
    sync();
    ASSERT_EQ(view().cards()[1]->title(), host);
    click(view().cards()[1]->closeButton());
    ASSERT_TRUE(waitForDialog());
    QLabel *question = dialogLabel(QStringLiteral("确定要关闭与 ") + host + QStringLiteral(" 的连接吗？"));
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->textFormat(), Qt::PlainText);
    ASSERT_TRUE(clickDialogButton(QStringLiteral("取消")));
}

struct CloseCase {
    const char *name;
    bool coreAgrees;
};

class ConnectionsViewClose : public ConnectionsViewTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ConnectionsViewClose, ClosesOneThroughItsDialog) {
    Json scenario = {{"initialConnections", 3}};
    if (!GetParam().coreAgrees)
        scenario["actions"] = {{"closeConnection", {{"reply", "data"}, {"data", false}, {"refuse", true}}}};
    startCore(scenario);
    open();
    // A record without host is titled by its address, in the dialog too.
    controller().handleMessage(event("request", {{"id", "standin-2"}, {"metadata", {{"host", ""}, {"destinationIP", "10.9.8.7"}}}}));
    sync();
    ASSERT_EQ(view().cards()[1]->title(), QStringLiteral("10.9.8.7"));
    click(view().cards()[1]->closeButton());
    ASSERT_TRUE(waitForDialog());
    EXPECT_TRUE(dialogShows(QStringLiteral("关闭连接")));
    EXPECT_TRUE(dialogShows(QStringLiteral("确定要关闭与 10.9.8.7 的连接吗？")));
    if (GetParam().coreAgrees)
        saveScreenshot(rootView(), QStringLiteral("connections_close_dialog"));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    ASSERT_TRUE(waitForSnackbar(1));
    sync();
    ASSERT_EQ(core->received(QStringLiteral("closeConnection")).size(), 1u);
    EXPECT_EQ(core->received(QStringLiteral("closeConnection"))[0].data, "standin-2");
    if (GetParam().coreAgrees) {
        EXPECT_EQ(lastSnackbar()->title, QStringLiteral("成功"));
        EXPECT_EQ(lastSnackbar()->message, QStringLiteral("已关闭连接"));
        EXPECT_EQ(view().cards().size(), 2u);
        EXPECT_TRUE(controller().closedConnectionIds.contains(QStringLiteral("standin-2")));
    } else {
        EXPECT_EQ(lastSnackbar()->title, QStringLiteral("失败"));
        EXPECT_EQ(lastSnackbar()->message, QStringLiteral("关闭连接失败"));
        EXPECT_EQ(view().cards().size(), 3u);
    }
    EXPECT_EQ(lastSnackbar()->options.durationMs, 2000);
}

TEST_P(ConnectionsViewClose, ClosesAllThroughTheButton) {
    Json scenario = {{"initialConnections", 3}};
    if (!GetParam().coreAgrees)
        scenario["actions"] = {{"closeConnections", {{"reply", "data"}, {"data", false}, {"refuse", true}}}};
    startCore(scenario);
    open();
    click(view().closeAllButton());
    ASSERT_TRUE(waitForDialog());
    EXPECT_TRUE(dialogShows(QStringLiteral("确定要关闭所有活跃连接吗？")));
    if (GetParam().coreAgrees)
        saveScreenshot(rootView(), QStringLiteral("connections_close_all_dialog"));
    // "取消" leaves everything as it was.
    ASSERT_TRUE(clickDialogButton(QStringLiteral("取消")));
    EXPECT_TRUE(core->received(QStringLiteral("closeConnections")).empty());

    click(view().closeAllButton());
    ASSERT_TRUE(waitForDialog());
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    ASSERT_TRUE(waitForSnackbar(1));
    sync();
    if (GetParam().coreAgrees) {
        EXPECT_EQ(lastSnackbar()->title, QStringLiteral("成功"));
        EXPECT_EQ(lastSnackbar()->message, QStringLiteral("已关闭所有连接"));
        EXPECT_EQ(view().cards().size(), 0u);
        EXPECT_EQ(view().shownState(), QStringLiteral("empty"));
        EXPECT_FALSE(view().closeAllButton()->isVisible());
    } else {
        EXPECT_EQ(lastSnackbar()->title, QStringLiteral("失败"));
        EXPECT_EQ(lastSnackbar()->message, QStringLiteral("关闭所有连接失败"));
        EXPECT_EQ(view().cards().size(), 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(CoreAnswers, ConnectionsViewClose,
                         ::testing::Values(CloseCase{"True", true}, CloseCase{"False", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConnectionsViewTest, LeavingWhileARefreshOrACloseIsPendingIsSafe) {
    startCore({{"initialConnections", 3},
               {"actions", {{"getConnections", {{"delayMs", 300}}}, {"closeConnections", {{"delayMs", 300}}}}}});
    startShell(QStringLiteral("/connections"));
    ASSERT_TRUE(waitUntil([&] { return controller().isLoading.get(); }));
    QPointer<ConnectionsController> first(&controller());
    auto closing = controller().closeAllConnections();
    ASSERT_TRUE(navigator().replaceAll(QStringLiteral("/elsewhere")));
    settle();
    EXPECT_TRUE(first.isNull());
    // Both replies arrive for a page that is gone.
    EXPECT_TRUE(finishTask(std::move(closing)));
    ASSERT_TRUE(waitUntil([&] { return !core->received(QStringLiteral("getConnections")).empty(); }));
    waitUntil([] { return false; }, 400);
}

} // namespace

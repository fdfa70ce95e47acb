#include "modules/welcome/controllers/WelcomeController.h"
#include "modules/welcome/views/WelcomeView.h"

#include "foundation/OutsideText.h"
#include "modules/auth/views/LoginView.h"
#include "network/ApiService.h"
#include "routes/DependencyContainer.h"
#include "routes/Navigator.h"
#include "settings/AppConfigManager.h"
#include "support/AccessibilityTree.h"
#include "support/LogInspection.h"
#include "support/PageServiceFixture.h"
#include "support/ScriptedPorts.h"
#include "widgets/CustomTextField.h"

#include <QLabel>
#include <QPointer>
#include <QTest>

#include <algorithm>
#include <stdexcept>

#include <gmock/gmock.h>

namespace {

const QString kNodesPath = QStringLiteral("/api/client/v4/nodes");
const QString kConfigPath = QStringLiteral("/api/client/v3/getconfig");
const QString kVersionPath = QStringLiteral("/api/client/v3/version");

nlohmann::ordered_json versionRecord(const char *version) {
    return {{"id", 1}, {"appname", "Ruvena"}, {"appversion", version}, {"appdownload", "https://example.com/dl/mac"},
            {"appmsg", "修复了若干问题"}, {"appdown", "https://example.com/dl"}, {"versionupdate", 0}};
}

} // namespace

class WelcomeTest : public PageServiceFixture {
protected:
    // Opens "/welcome" and records every status text of the sequence, what the page's status line
    // showed while the page was up, and, when the next page opens, the line's text, the virtual
    // time and the network-error dialogs asked for so far.
    void startWelcome() {
        startShell();
        QObject::connect(&navigator(), &Navigator::routeChanged, &navigator(), [this](const QString &route) {
            if (route == QStringLiteral("/welcome") || navigated)
                return;
            navigated = true;
            statusAtNavigation = statusLine ? statusLine->text() : QString();
            msAtNavigation = clock().monotonicMs();
            networkErrorsAtNavigation = networkErrors.calls.size();
        });
        navigator().replaceAll(QStringLiteral("/welcome"));
        controller = DependencyContainer::instance().find<WelcomeController>();
        statusLine = navigator().currentView()->findChild<QLabel *>(QStringLiteral("welcomeStatus"));
        ASSERT_NE(statusLine, nullptr);
        shown << statusLine->text();
        statuses << controller->statusText.get();
        WelcomeController *sequence = controller.get();
        // Connected after the view's own subscription, so the line has taken the new text by now.
        controller->statusText.subscribe(&navigator(), [this, sequence] {
            statuses << sequence->statusText.get();
            if (statusLine && !navigated)
                shown << statusLine->text();
        });
    }
    // Lets the sequence run to its end (it outlives the page); every request it makes has been
    // answered by then.
    bool sequenceEnded() {
        std::weak_ptr<WelcomeController> sequence = controller;
        controller.reset();
        return runUntil([&] { return sequence.expired(); });
    }
    // The sequence runs on after the page has gone; it is let finish, so that nothing of it is
    // left suspended when the test ends.
    void TearDown() override {
        std::weak_ptr<WelcomeController> sequence = controller;
        controller.reset();
        if (!sequence.expired()) {
            navigator().replaceAll(QStringLiteral("/home"));
            EXPECT_TRUE(runUntil([&] { return sequence.expired(); })) << "the start-up sequence did not end";
        }
        PageServiceFixture::TearDown();
    }
    bool waitForRoute(const QString &route) {
        return runUntil([&] { return currentRoute() == route; });
    }
    bool waitForUpdateDialog() {
        return runUntil([&] { return openDialogs() > 0 && dialogShows(QStringLiteral("发现新版本")); });
    }

    std::shared_ptr<WelcomeController> controller;
    QPointer<QLabel> statusLine;
    QStringList statuses;
    QStringList shown;
    bool navigated = false;
    QString statusAtNavigation;
    qint64 msAtNavigation = -1;
    std::size_t networkErrorsAtNavigation = 0;
};

TEST_F(WelcomeTest, ASignedOutStartShowsEachStepAndOpensTheSignInPageWithoutFetchingNodes) {
    startWelcome();
    saveScreenshot(rootView(), QStringLiteral("welcome"));
    EXPECT_THAT(accessibilityFaults(rootView()), ::testing::IsEmpty());
    ASSERT_TRUE(waitForRoute(QStringLiteral("/login")));
    ASSERT_TRUE(runUntil([&] { return appLogged(QStringLiteral("用户未登录，跳过需要认证的API调用")); }));

    // The sequence starts with the controller, so the page opens on the first step's text; the
    // login check's text is still showing when the next page opens, and the later ones are never seen.
    EXPECT_EQ(shown, (QStringList{QStringLiteral("正在检测可用端口..."), QStringLiteral("正在连接服务器..."),
                                  QStringLiteral("正在检查更新..."), QStringLiteral("正在验证登录状态...")}));
    EXPECT_EQ(statusAtNavigation, QStringLiteral("正在验证登录状态..."));
    EXPECT_EQ(statuses.last(), QStringLiteral("正在获取配置信息..."));
    EXPECT_TRUE(standin.requestsTo(kNodesPath).empty());
    EXPECT_EQ(standin.requestsTo(kConfigPath).size(), 1u);
    EXPECT_TRUE(AppConfigManager::getInstance().getSysConfig().has_value());
    EXPECT_FALSE(controller->isLoggedIn.get());
    // Every pause of the sequence is 300 ms on the clock.
    EXPECT_GE(std::count(clock().requestedWaits().begin(), clock().requestedWaits().end(), 300), 4);
    const AppConfigModel &config = AppConfigManager::getInstance().config();
    EXPECT_TRUE(config.port && config.socksPort && config.mixedPort);
}

TEST_F(WelcomeTest, AFirstStartWalksThroughSignInToHome) {
    startWelcome();
    ASSERT_TRUE(waitForRoute(QStringLiteral("/login")));
    auto *view = qobject_cast<LoginView *>(navigator().currentView());
    ASSERT_NE(view, nullptr);
    QTest::keyClicks(view->accountField()->lineEdit(), kEmail);
    QTest::keyClicks(view->passwordField()->lineEdit(), kPassword);
    ASSERT_TRUE(clickButton(QStringLiteral("登录")));
    ASSERT_TRUE(waitForRoute(QStringLiteral("/home")));

    EXPECT_TRUE(AppConfigManager::getInstance().isLoggedIn());
    EXPECT_FALSE(AppConfigManager::getInstance().nodeList.get().isEmpty());
    EXPECT_TRUE(AppConfigManager::getInstance().getSysConfig().has_value());
    EXPECT_EQ(openDialogs(), 0);
}

TEST_F(WelcomeTest, ASavedTokenOpensHomeAndTheNodesArriveAfterIt) {
    signInEarlier();
    startWelcome();
    ASSERT_TRUE(waitForRoute(QStringLiteral("/home")));
    const auto nodesBefore = standin.requestsTo(kNodesPath).size();
    ASSERT_TRUE(runUntil([&] { return appLogged(QStringLiteral("成功获取节点列表: ")); }));

    EXPECT_EQ(nodesBefore, 0u);
    EXPECT_EQ(standin.requestsTo(kNodesPath).size(), 1u);
    EXPECT_FALSE(AppConfigManager::getInstance().nodeList.get().isEmpty());
    EXPECT_TRUE(AppConfigManager::getInstance().isLoggedIn());
    EXPECT_TRUE(appLogged(QStringLiteral("已将token同步到AppConfigManager")));
    EXPECT_EQ(statuses.last(), QStringLiteral("正在获取节点列表..."));
}

TEST_F(WelcomeTest, TheNextPageOpensAPauseAfterTheLoginCheck) {
    startWelcome();
    ASSERT_TRUE(runUntil([&] { return appLogged(QStringLiteral("最终登录状态: 未登录")); }));
    ASSERT_EQ(clock().msUntilNextTimer(), WelcomeController::kPauseMs);

    clock().advance(WelcomeController::kPauseMs - 1);
    settle();
    EXPECT_EQ(currentRoute(), QStringLiteral("/welcome"));
    clock().advance(1);
    settle();
    EXPECT_EQ(currentRoute(), QStringLiteral("/login"));
}

TEST_F(WelcomeTest, AFailingSystemConfigurationShowsTheNetworkErrorOnceAndFetchesNoNodes) {
    signInEarlier();
    standin.fault(-1, kConfigPath, QStringLiteral("status500"));
    startWelcome();
    ASSERT_TRUE(waitForRoute(QStringLiteral("/home")));
    ASSERT_TRUE(sequenceEnded());
    settle();

    EXPECT_TRUE(appLogged(QStringLiteral("获取系统配置失败")));
    EXPECT_EQ(networkErrors.calls.size(), 1u);
    EXPECT_TRUE(standin.requestsTo(kNodesPath).empty());
    EXPECT_FALSE(AppConfigManager::getInstance().getSysConfig().has_value());
}

// A dead service: the update check fails without a word, and the one network-error dialog comes
// from the system configuration, on the sign-in page, where no navigation closes it.
TEST_F(WelcomeTest, ADeadServiceGivesOneNetworkErrorAndThatOnTheSignInPage) {
    for (int instance = 0; instance < standin.urls().size(); ++instance)
        standin.down(instance);
    startWelcome();
    ASSERT_TRUE(waitForRoute(QStringLiteral("/login")));
    ASSERT_TRUE(sequenceEnded());
    settle();

    EXPECT_EQ(networkErrorsAtNavigation, 0u);
    EXPECT_EQ(networkErrors.calls.size(), 1u);
    EXPECT_TRUE(appLogged(QStringLiteral("获取系统配置失败")));
    EXPECT_EQ(currentRoute(), QStringLiteral("/login"));
}

namespace {

// The client's own steps no longer fail; this one's login check does, as long as the test says so.
class FailingLoginCheck : public WelcomeController {
public:
    using WelcomeController::WelcomeController;
    bool fail = true;

protected:
    QCoro::Task<void> checkLoginStatus() override {
        if (fail)
            throw std::runtime_error("the login check failed");
        co_await WelcomeController::checkLoginStatus();
    }
};

} // namespace

TEST_F(WelcomeTest, AFailedStepOffersARetryThatRunsWhateverClosesTheDialog) {
    startShell();
    auto store = std::make_unique<TableStore>();
    TableStore *settings = store.get();
    std::shared_ptr<FailingLoginCheck> failing;
    DependencyContainer::instance().lazyPut<WelcomeController>([&] {
        failing = std::make_shared<FailingLoginCheck>(std::make_unique<ScriptedProbe>(), std::move(store));
        return failing;
    });
    navigator().replaceAll(QStringLiteral("/welcome"));
    controller = DependencyContainer::instance().find<WelcomeController>();

    ASSERT_TRUE(runUntil([&] { return openDialogs() > 0; }));
    EXPECT_TRUE(dialogShows(QStringLiteral("初始化失败")));
    EXPECT_TRUE(dialogShows(QStringLiteral("初始化失败，请重试")));
    saveScreenshot(rootView(), QStringLiteral("welcome_init_failed"));
    EXPECT_EQ(currentRoute(), QStringLiteral("/welcome"));

    failing->fail = false;
    failing.reset();
    clickBarrier();
    ASSERT_TRUE(waitForRoute(QStringLiteral("/login")));
    // The whole sequence ran again, the port selection included.
    ASSERT_EQ(settings->writes.size(), 2u);
    EXPECT_EQ(settings->writes.back(), PortSelection::kDefaults);
}

struct UpdateRow {
    const char *name;
    nlohmann::ordered_json record;
    bool dialog;                      // the update dialog appears
    const char *opened = nullptr;     // the link "立即更新" hands to the browser, when it may
    const char *notes = nullptr;      // the notes the dialog shows
};

void PrintTo(const UpdateRow &row, std::ostream *out) {
    *out << row.name;
}

class WelcomeUpdateTest : public WelcomeTest, public ::testing::WithParamInterface<UpdateRow> {};

TEST_P(WelcomeUpdateTest, OffersTheUpdateAndOpensItsLink) {
    const UpdateRow &row = GetParam();
    standin.setRecord(QStringLiteral("version"), row.record);
    startWelcome();
    if (!row.dialog) {
        ASSERT_TRUE(waitForRoute(QStringLiteral("/login")));
        EXPECT_TRUE(openedLinks.empty());
        return;
    }
    ASSERT_TRUE(waitForUpdateDialog());
    EXPECT_TRUE(dialogShows(QStringLiteral("最新版本: ") + QString::fromStdString(row.record["appversion"].get<std::string>())));
    if (row.notes)
        EXPECT_TRUE(dialogShows(QString::fromUtf8(row.notes)));
    EXPECT_NE(findButton(QStringLiteral("稍后更新")), nullptr);
    ASSERT_TRUE(clickDialogButton(QStringLiteral("立即更新")));
    if (row.opened) {
        ASSERT_TRUE(waitForRoute(QStringLiteral("/login")));
        ASSERT_EQ(openedLinks.size(), 1u);
        EXPECT_EQ(openedLinks.front(), QUrl(QString::fromUtf8(row.opened)));
    } else {
        ASSERT_TRUE(runUntil([&] { return dialogShows(QStringLiteral("打开失败")); }));
        const std::string link = row.record.value("appdownload", "");
        EXPECT_TRUE(dialogShows(QStringLiteral("无法打开链接: ") + QString::fromStdString(link)));
        EXPECT_TRUE(openedLinks.empty());
        EXPECT_EQ(currentRoute(), QStringLiteral("/welcome"));
        ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
        ASSERT_TRUE(waitForRoute(QStringLiteral("/login")));
    }
}

namespace {
nlohmann::ordered_json with(nlohmann::ordered_json record, std::initializer_list<std::pair<const char *, nlohmann::ordered_json>> changes) {
    for (const auto &[key, value] : changes) {
        if (value.is_null())
            record.erase(key);
        else
            record[key] = value;
    }
    return record;
}
} // namespace

INSTANTIATE_TEST_SUITE_P(
    Table, WelcomeUpdateTest,
    ::testing::Values(
        UpdateRow{"NewerWithDownloadLink", versionRecord("2.2.4"), true, "https://example.com/dl/mac", "修复了若干问题"},
        UpdateRow{"OnlyTheOtherLink", with(versionRecord("v2.3.0"), {{"appdownload", nullptr}}), true,
                  "https://example.com/dl"},
        UpdateRow{"EmptyDownloadLinkCountsAsAbsent", with(versionRecord("2.10.0"), {{"appdownload", ""}}), true,
                  "https://example.com/dl"},
        UpdateRow{"NoNotesGetTheStandardText", with(versionRecord("3"), {{"appmsg", nullptr}}), true,
                  "https://example.com/dl/mac", "优化用户体验和修复已知问题"},
        UpdateRow{"NoLinkNoDialog", with(versionRecord("2.2.4"), {{"appdownload", nullptr}, {"appdown", nullptr}}), false},
        UpdateRow{"SameVersionNoDialog", versionRecord("2.2.3"), false},
        UpdateRow{"LocalFileIsNotOpened", with(versionRecord("2.2.4"), {{"appdownload", "file:///etc/passwd"}}), true},
        UpdateRow{"ScriptIsNotOpened", with(versionRecord("2.2.4"), {{"appdownload", "javascript:x"}}), true}),
    [](const ::testing::TestParamInfo<UpdateRow> &info) { return std::string(info.param.name); });

TEST_F(WelcomeTest, AForcedUpdateHoldsTheSequenceUntilItIsTaken) {
    standin.setRecord(QStringLiteral("version"), with(versionRecord("2.2.4"), {{"versionupdate", 1}}));
    startWelcome();
    ASSERT_TRUE(waitForUpdateDialog());
    saveScreenshot(rootView(), QStringLiteral("welcome_update_forced"));
    EXPECT_EQ(findButton(QStringLiteral("稍后更新")), nullptr);

    clickBarrier();
    pressKey(Qt::Key_Escape);
    advance(10 * 60 * 1000);
    EXPECT_EQ(currentRoute(), QStringLiteral("/welcome"));
    EXPECT_EQ(controller->statusText.get(), QStringLiteral("正在检查更新..."));
    EXPECT_EQ(openDialogs(), 1);

    ASSERT_TRUE(clickDialogButton(QStringLiteral("立即更新")));
    ASSERT_TRUE(waitForRoute(QStringLiteral("/login")));
    EXPECT_EQ(openedLinks.size(), 1u);
}

// Release notes of a hundred thousand characters held the window for over a second while the
// forced update's dialog laid them out: it shows what a dialog can, cut with an ellipsis.
TEST_F(WelcomeTest, LongNotesOfAForcedUpdateAreCutToWhatTheDialogShows) {
    const QString notes = QStringLiteral("修复了若干问题，").repeated(12500);
    standin.setRecord(QStringLiteral("version"),
                      with(versionRecord("2.2.4"), {{"versionupdate", 1}, {"appmsg", notes.toStdString()}}));
    startWelcome();
    ASSERT_TRUE(waitForUpdateDialog());
    EXPECT_NE(dialogLabel(notes.left(OutsideText::kShownChars) + QChar(0x2026)), nullptr);
    saveScreenshot(rootView(), QStringLiteral("welcome_update_forced_long_notes"));
    EXPECT_EQ(findButton(QStringLiteral("稍后更新")), nullptr);
    ASSERT_TRUE(clickDialogButton(QStringLiteral("立即更新")));
    ASSERT_TRUE(waitForRoute(QStringLiteral("/login")));
    EXPECT_EQ(openedLinks.size(), 1u);
}

// The instances that served each request to the version check, in order.
static std::vector<int> instancesAsked(ServiceStandin &standin) {
    std::vector<int> seen;
    for (const auto &request : standin.requestsTo(kVersionPath))
        seen.push_back(request["instance"].get<int>());
    return seen;
}

// A forced update stays forced when the server in use is down (it refuses) or silent (it never
// answers): the check asks the next server, without a word to the user.
class WelcomeFirstServerTest : public WelcomeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WelcomeFirstServerTest, AForcedUpdateShowsWhenTheFirstServerFails) {
    const bool silent = GetParam();
    standin.setRecord(QStringLiteral("version"), with(versionRecord("2.2.4"), {{"versionupdate", 1}}));
    if (silent)
        standin.fault(0, kVersionPath, QStringLiteral("slow"));
    else
        standin.down(0);
    startWelcome();
    if (silent) {
        // Pauses only, until server 0 holds the request; then exactly its bound passes, and no
        // bound of the next server may be jumped over while it answers.
        ASSERT_TRUE(runUntil([&] { return !instancesAsked(standin).empty(); }, WelcomeController::kPauseMs));
        clock().advance(ApiService::kVersionCheckBoundMs);
    }
    ASSERT_TRUE(runUntil([&] { return openDialogs() > 0 && dialogShows(QStringLiteral("发现新版本")); },
                         WelcomeController::kPauseMs));
    saveScreenshot(rootView(), silent ? QStringLiteral("welcome_update_forced_after_silent_server")
                                      : QStringLiteral("welcome_update_forced_after_down_server"));
    EXPECT_EQ(findButton(QStringLiteral("稍后更新")), nullptr) << "forced";
    EXPECT_EQ(currentRoute(), QStringLiteral("/welcome"));
    EXPECT_EQ(instancesAsked(standin), silent ? (std::vector<int>{0, 1}) : (std::vector<int>{1}));
    EXPECT_TRUE(networkErrors.calls.empty());

    ASSERT_TRUE(clickDialogButton(QStringLiteral("立即更新")));
    ASSERT_TRUE(waitForRoute(QStringLiteral("/login")));
    EXPECT_EQ(openedLinks.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(DownOrSilent, WelcomeFirstServerTest, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Silent" : "Down"); });

// With no server answering, the check gives up within its bound and the start goes on as if
// there were no update: no update dialog, no network-error dialog before the next page, and no
// server asked twice.
class WelcomeNoServerTest : public WelcomeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WelcomeNoServerTest, TheStartGoesOnSilentlyWithinTheBound) {
    const bool silent = GetParam();
    standin.setRecord(QStringLiteral("version"), with(versionRecord("2.2.4"), {{"versionupdate", 1}}));
    for (int instance = 0; instance < standin.urls().size(); ++instance) {
        if (silent)
            standin.fault(instance, kVersionPath, QStringLiteral("slow"));
        else
            standin.down(instance);
    }
    startWelcome();
    if (silent) {
        // Pauses only, until the request has reached the service.
        ASSERT_TRUE(runUntil([&] { return !instancesAsked(standin).empty(); }, WelcomeController::kPauseMs));
    }
    ASSERT_TRUE(runUntil([&] { return navigated; }, ApiService::kVersionCheckBoundMs));
    ASSERT_TRUE(sequenceEnded());
    settle();

    EXPECT_EQ(currentRoute(), QStringLiteral("/login"));
    EXPECT_LE(msAtNavigation, ApiService::kVersionCheckTotalMs + 4 * WelcomeController::kPauseMs);
    EXPECT_EQ(networkErrorsAtNavigation, 0u);
    EXPECT_FALSE(dialogShows(QStringLiteral("发现新版本")));
    std::vector<int> asked = instancesAsked(standin);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(std::adjacent_find(asked.begin(), asked.end()), asked.end()) << "a server asked twice";
    if (silent) {
        // The service was up: nothing else failed, so nothing at all was said.
        EXPECT_TRUE(networkErrors.calls.empty());
        EXPECT_EQ(openDialogs(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(DownOrSilent, WelcomeNoServerTest, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Silent" : "Down"); });

TEST_F(WelcomeTest, AnOptionalUpdateCanWait) {
    standin.setRecord(QStringLiteral("version"), versionRecord("2.2.4"));
    startWelcome();
    ASSERT_TRUE(waitForUpdateDialog());
    saveScreenshot(rootView(), QStringLiteral("welcome_update"));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("稍后更新")));
    ASSERT_TRUE(waitForRoute(QStringLiteral("/login")));
    EXPECT_TRUE(openedLinks.empty());
}

// The notes and the version are the service's text, shown as written; the link holds a space,
// which is encoded when it is opened.
TEST_F(WelcomeTest, UpdateTextsShowAsWrittenAndASpacedLinkOpens) {
    const QString notes = QStringLiteral(R"(<h1 style="color:red">重大更新</h1><a href="https://other.example">点此下载</a>)");
    standin.setRecord(QStringLiteral("version"),
                      with(versionRecord("3.0.0.<b>beta</b>"),
                           {{"appmsg", notes.toStdString()}, {"appdownload", "https://example.com/dl/Ruvena 2.2.4.dmg"}}));
    startWelcome();
    ASSERT_TRUE(waitForUpdateDialog());
    saveScreenshot(rootView(), QStringLiteral("welcome_update_markup_spaced_link"));
    for (const QString &text : {notes, QStringLiteral("最新版本: 3.0.0.<b>beta</b>")}) {
        QLabel *label = dialogLabel(text);
        ASSERT_NE(label, nullptr) << text.toStdString();
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << text.toStdString();
    }

    ASSERT_TRUE(clickDialogButton(QStringLiteral("立即更新")));
    ASSERT_TRUE(waitForRoute(QStringLiteral("/login")));
    ASSERT_EQ(openedLinks.size(), 1u);
    EXPECT_EQ(openedLinks.front().toEncoded(), QByteArray("https://example.com/dl/Ruvena%202.2.4.dmg"));
}

TEST_F(WelcomeTest, AFailingVersionCheckShowsNothingAndGoesOn) {
    standin.fault(-1, kVersionPath, QStringLiteral("ret0"), QStringLiteral("版本服务维护中"));
    startWelcome();
    ASSERT_TRUE(waitForRoute(QStringLiteral("/login")));
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_TRUE(statuses.contains(QStringLiteral("正在验证登录状态...")));
}

struct VersionRow {
    const char *remote;
    bool newer;
};

void PrintTo(const VersionRow &row, std::ostream *out) {
    *out << '"' << row.remote << '"';
}

class VersionComparisonTest : public ::testing::TestWithParam<VersionRow> {};

TEST_P(VersionComparisonTest, ComparesWithTheClientVersion) {
    EXPECT_EQ(WelcomeController::isVersionNewer(QString::fromUtf8(GetParam().remote), QStringLiteral("2.2.3")),
              GetParam().newer)
        << GetParam().remote;
}

INSTANTIATE_TEST_SUITE_P(Table, VersionComparisonTest,
                         ::testing::Values(VersionRow{"v2.2.4", true}, VersionRow{"2.10.0", true}, VersionRow{"3", true},
                                           VersionRow{"2.2.10", true}, VersionRow{"2.2.3", false},
                                           VersionRow{"2.2", false}, VersionRow{"2.2.3.9", false},
                                           VersionRow{"vv2.2.4", false}, VersionRow{"V2.2.4", false},
                                           VersionRow{"2.2.4-beta", false}, VersionRow{"", false},
                                           VersionRow{"2.1.99", false}));

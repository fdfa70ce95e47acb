#include "desktop/AppWindowExtManager.h"
#include "desktop/AppWindowListener.h"
#include "desktop/TrayManagerWrapper.h"
#include "desktop/plugins/TrayManager.h"
#include "desktop/plugins/WindowManager.h"
#include "desktop/proxy/ProxyManager.h"
#include "embedding/ViewController.h"
#include "engine/manager/ClashManager.h"
#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "engine/tasks/TunModeToggleTask.h"
#include "foundation/Detached.h"
#include "foundation/PathManager.h"
#include "foundation/ProcessExit.h"
#include "foundation/ShutdownFlag.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"
#include "routes/Navigator.h"
#include "settings/AppConfigManager.h"
#include "settings/PasswordManager.h"
#include "settings/PasswordPrompt.h"
#include "startup/AppInitializer.h"
#include "startup/MyApp.h"
#include "startup/main.h"
#include "support/CoreStandin.h"
#include "support/CoreTimings.h"
#include "support/EventWait.h"
#include "support/FakeHost.h"
#include "support/LogInspection.h"
#include "support/StandinJournal.h"
#include "support/StartupFixture.h"
#include "widgets/AppDialogs.h"
#include "widgets/DialogHost.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <iostream>

extern "C" void ruvena_app_main(const embed::AppLaunch *launch);

using embed::Value;
using embed::ValueMap;

namespace {
// The lines in the order given all appear in the app log, in that order.
void expectLoggedInOrder(const QStringList &texts) {
    const QStringList logged = loggedMessages();
    qsizetype last = -1;
    for (const QString &text : texts) {
        const qsizetype at = logged.indexOf(text);
        EXPECT_GT(at, last) << text.toStdString();
        last = std::max(last, at);
    }
}
} // namespace

// The entry point as the host runs it: a root view, the App's side of a messenger whose host
// side serves the window, tray and terminate channels, the real start-up against the core
// stand-in, and a process exit that is recorded instead of ending the test.
class AppEntryTest : public StartupFixture {
protected:
    void SetUp() override {
        StartupFixture::SetUp();
        _host->serve(QStringLiteral("window_manager"), [this](const embed::MethodCall &call, embed::MethodResult &result) {
            if (call.method.startsWith(QStringLiteral("is")))
                result.success(Value(call.method == stateAnsweredTrue));
            else if (refusedWindowCalls.contains(call.method))
                result.error(QStringLiteral("refused"), QStringLiteral("no such window option"));
        });
        _host->serve(QStringLiteral("tray_manager"));
        _host->serve(QStringLiteral("window_ext"));
        ProcessExit::setHandler([this](int code) { exitCodes.push_back(code); });
        DependencyContainer::instance().clear();
        // The welcome page is its own issue's; a stand-in marks that the shell reached it.
        if (const AppPage *welcome = AppPages::find(AppPages::initial))
            _savedWelcome = *welcome;
        AppPages::add(AppPage::route(AppPages::initial, {}, [] { return new QLabel(QStringLiteral("welcome")); }));
    }
    void TearDown() override {
        if (HasFailure())
            printAppLog(std::cerr);
        _root.reset();
        // Openers of dialogs that closed with the view resume on the next loop turns.
        waitUntil([] { return false; }, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (appInitializer) {
            // A test that did not quit leaves the core running: stop it.
            auto stopping = appInitializer->saveAndCleanup();
            finishTask(std::move(stopping), 15000);
        }
        appInitializer.reset();
        WindowManager::instance().removeListener(appWindowListener.get());
        appWindowListener.reset();
        ProcessExit::setHandler(nullptr);
        DependencyContainer::instance().clear();
        AppPages::remove(AppPages::initial);
        if (_savedWelcome)
            AppPages::add(*_savedWelcome);
        StartupFixture::TearDown();
    }

    void launch() {
        _root = std::make_unique<QWidget>();
        _root->resize(500, 920);
        _root->show();
        _launch.messenger = &_host->link().appSide();
        _launch.rootView = _root.get();
        ruvena_app_main(&_launch);
    }
    MyApp *app() const { return _root ? _root->findChild<MyApp *>() : nullptr; }
    bool started() {
        return waitUntil([this] { return app() && app()->navigator().currentRoute() == AppPages::initial; }, 15000);
    }
    std::int64_t trayExitId() const {
        for (const auto &item : TrayManager::instance().contextMenu()) {
            if (item.key == QStringLiteral("exit"))
                return item.id;
        }
        return -1;
    }
    void key(QEvent::Type type, int key, Qt::KeyboardModifiers modifiers, bool autoRepeat = false) {
        QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : _root.get();
        QKeyEvent event(type, key, modifiers, QString(), autoRepeat);
        QApplication::sendEvent(target, &event);
    }

    std::vector<int> exitCodes;
    QStringList refusedWindowCalls;
    // The one window-state question ("isMaximized", …) the host answers true.
    QString stateAnsweredTrue;
    std::unique_ptr<QWidget> _root;
    embed::AppLaunch _launch;
    std::optional<AppPage> _savedWelcome;
};

TEST_F(AppEntryTest, StartsTheEngineThenShapesAndShowsTheWindowAndOpensWelcome) {
    launch();
    // The shell is there at once, the first page only after start-up.
    ASSERT_NE(app(), nullptr);
    EXPECT_TRUE(app()->navigator().routes().isEmpty());
    ASSERT_TRUE(started());
    EXPECT_TRUE(ClashService::getInstance().isInitialized());
    ASSERT_TRUE(_host->waitForCalls(QStringLiteral("window_manager"), 15));
    const QStringList expected = {
        QStringLiteral("ensureInitialized"),
        QStringLiteral("waitUntilReadyToShow"), QStringLiteral("setTitleBarStyle"), QStringLiteral("isFullScreen"),
        QStringLiteral("isMaximized"),           QStringLiteral("isMinimized"),      QStringLiteral("setSize"),
        QStringLiteral("center"),                QStringLiteral("setMinimumSize"),   QStringLiteral("setMaximumSize"),
        QStringLiteral("setBackgroundColor"),    QStringLiteral("setSkipTaskbar"),   QStringLiteral("setTitle"),
        QStringLiteral("show"),                  QStringLiteral("focus")};
    EXPECT_EQ(_host->methods(QStringLiteral("window_manager")), expected);
    const auto &calls = _host->calls(QStringLiteral("window_manager"));
    EXPECT_EQ(calls[2].arguments, Value(ValueMap{{Value("titleBarStyle"), Value("hidden")},
                                                 {Value("windowButtonVisibility"), Value(true)}}));
    // 920 high where the screen has room; this screen (the offscreen platform's 800x800) has not.
    ASSERT_LT(_root->screen()->availableGeometry().height(), 920);
    const Value size = calls[6].arguments;
    EXPECT_EQ(size[QStringLiteral("width")], Value(500.0));
    const Value heightValue = size[QStringLiteral("height")];
    ASSERT_TRUE(heightValue.is<double>());
    const double height = heightValue.get<double>();
    const int frame = _root->frameGeometry().height() - _root->height();
    EXPECT_LE(height + frame, _root->screen()->availableGeometry().height());
    EXPECT_GT(height, _root->screen()->availableGeometry().height() - 60);
    EXPECT_EQ(calls[8].arguments, size);
    EXPECT_EQ(calls[9].arguments, size);
    EXPECT_EQ(calls[12].arguments, Value(ValueMap{{Value("title"), Value("Ruvenza")}}));
    EXPECT_EQ(app()->rootView()->locale(), QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_NE(PasswordPrompt::current(), nullptr);
    EXPECT_TRUE(exitCodes.empty());

    // The prompt and the dialog presenter go with the root view.
    _root.reset();
    EXPECT_EQ(PasswordPrompt::current(), nullptr);
}

TEST_F(AppEntryTest, ARefusedWindowOptionIsLoggedAndTheWindowStillShows) {
    refusedWindowCalls = {QStringLiteral("setTitleBarStyle"), QStringLiteral("setBackgroundColor")};
    launch();
    ASSERT_TRUE(started());
    ASSERT_TRUE(_host->waitForCalls(QStringLiteral("window_manager"), 15));
    const QStringList methods = _host->methods(QStringLiteral("window_manager"));
    EXPECT_TRUE(methods.contains(QStringLiteral("setTitle")));
    EXPECT_EQ(methods.mid(methods.size() - 2), (QStringList{QStringLiteral("show"), QStringLiteral("focus")}));
    EXPECT_GE(countLogged(LogType::app, QStringLiteral("窗口设置失败: setBackgroundColor")), 1);
}

namespace {
enum class Quit { trayExit, shouldTerminate, ctrlQ, ctrlQRelease, ctrlQRepeat, qAlone, ctrlW, ctrlQInDialog };
struct QuitCase {
    const char *name;
    Quit path;
    bool quits;
};
std::ostream &operator<<(std::ostream &out, const QuitCase &c) {
    return out << c.name;
}
} // namespace

class QuitTable : public AppEntryTest, public ::testing::WithParamInterface<QuitCase> {
protected:
    void request(Quit path) {
        switch (path) {
        case Quit::trayExit:
            _host->send(QStringLiteral("tray_manager"), QStringLiteral("onTrayMenuItemClick"),
                        ValueMap{{Value("id"), Value(trayExitId())}});
            break;
        case Quit::shouldTerminate:
            _host->send(QStringLiteral("window_ext"), QStringLiteral("shouldTerminate"));
            break;
        case Quit::ctrlQ:
        case Quit::ctrlQInDialog:
            key(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier);
            key(QEvent::KeyRelease, Qt::Key_Q, Qt::ControlModifier);
            break;
        case Quit::ctrlQRelease:
            key(QEvent::KeyRelease, Qt::Key_Q, Qt::ControlModifier);
            break;
        case Quit::ctrlQRepeat:
            key(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier, true);
            break;
        case Quit::qAlone:
            key(QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier);
            break;
        case Quit::ctrlW:
            key(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier);
            break;
        }
    }
};

TEST_P(QuitTable, CleansUpThenExitsZeroOnce) {
    const QuitCase c = GetParam();
    launch();
    ASSERT_TRUE(started());
    ASSERT_NE(ProcessManager::getInstance().childPid(), 0);
    if (c.path == Quit::ctrlQInDialog) {
        startDetached(QStringLiteral("dialog"), [] { return AppDialogs::showError(QStringLiteral("message"), QStringLiteral("错误")); });
        ASSERT_TRUE(waitUntil([this] { return app()->dialogHost().openCount() == 1; }));
        ASSERT_TRUE(app()->dialogHost().topCard()->isAncestorOf(QApplication::focusWidget()) ||
                    app()->dialogHost().topCard() == QApplication::focusWidget());
    }
    request(c.path);
    // A second request of the same kind while the first runs changes nothing.
    request(c.path);
    if (!c.quits) {
        // The quit key is read as it is pressed: a quit would have begun by now.
        EXPECT_FALSE(ShutdownFlag::isSet());
        EXPECT_EQ(countLogged(LogType::app, QStringLiteral("快捷键退出应用")), 0);
        EXPECT_EQ(countLogged(LogType::app, QStringLiteral("应用程序正在关闭，保存配置并清理资源...")), 0);
        EXPECT_TRUE(exitCodes.empty());
        EXPECT_TRUE(_host->methods(QStringLiteral("window_ext")).isEmpty());
        EXPECT_NE(ProcessManager::getInstance().childPid(), 0);
        return;
    }
    ASSERT_TRUE(waitUntil([this] { return !exitCodes.empty(); }, 15000));
    EXPECT_TRUE(coreStopped());
    // The host was told once, so it answers no copy started from now on.
    EXPECT_EQ(_host->methods(QStringLiteral("window_ext")), QStringList{QStringLiteral("terminating")});
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(countLogged(LogType::app, QStringLiteral("应用程序清理完成，准备退出")), 1);
}

INSTANTIATE_TEST_SUITE_P(Paths, QuitTable,
                         ::testing::Values(QuitCase{"trayExit", Quit::trayExit, true},
                                           QuitCase{"shouldTerminate", Quit::shouldTerminate, true},
                                           QuitCase{"ctrlQ", Quit::ctrlQ, true},
                                           QuitCase{"ctrlQRelease", Quit::ctrlQRelease, false},
                                           QuitCase{"ctrlQRepeat", Quit::ctrlQRepeat, false},
                                           QuitCase{"qAlone", Quit::qAlone, false},
                                           QuitCase{"ctrlW", Quit::ctrlW, false},
                                           QuitCase{"ctrlQInDialog", Quit::ctrlQInDialog, true}));

// A quit while the administrator password is asked for: the dialog goes at once, and the TUN
// task waiting on it ends, so the quit does not wait out the task queue's bound.
class QuitWithThePasswordPrompt : public QuitTable {};

TEST_P(QuitWithThePasswordPrompt, ClosesItAndDoesNotWaitForTheTask) {
    launch();
    ASSERT_TRUE(started());
    std::optional<TaskResult> result;
    startDetached(QStringLiteral("tun"), [&result]() -> QCoro::Task<void> {
        auto task = std::make_shared<TunModeToggleTask>(ServiceTask::newId(QString::fromUtf8(TunModeToggleTask::kIdPrefix)),
                                                        true, true, [](bool, const QString &, bool) {});
        auto running = ServiceTaskManager::getInstance().addTask(task);
        result = co_await std::move(running);
    });
    ASSERT_TRUE(waitUntil([this] { return app()->dialogHost().openCount() == 1; }, 10000));
    request(GetParam().path);
    if (GetParam().path == Quit::ctrlQ)
        EXPECT_EQ(app()->dialogHost().openCount(), 0) << "the dialog outlived the quit key";
    ASSERT_TRUE(waitUntil([this] { return !exitCodes.empty(); }, 15000));
    EXPECT_EQ(app()->dialogHost().openCount(), 0);
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(countLogged(LogType::app, QStringLiteral("任务未能在限定时间内结束，继续退出")), 0);
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(result->succeeded());
    EXPECT_TRUE(coreStopped());
}

INSTANTIATE_TEST_SUITE_P(Paths, QuitWithThePasswordPrompt,
                         ::testing::Values(QuitCase{"trayExit", Quit::trayExit, true},
                                           QuitCase{"shouldTerminate", Quit::shouldTerminate, true},
                                           QuitCase{"ctrlQ", Quit::ctrlQ, true}));

// The start-up takes the window out of full screen, maximised and minimised states, each only
// where the host says the window is in it.
struct StateCase {
    const char *name;
    QString query;
    QString leave;
    Value arguments;
};
std::ostream &operator<<(std::ostream &out, const StateCase &c) {
    return out << c.name;
}

class WindowStateTable : public AppEntryTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(WindowStateTable, IsLeftBeforeTheWindowIsShaped) {
    const StateCase c = GetParam();
    stateAnsweredTrue = c.query;
    launch();
    ASSERT_TRUE(started());
    ASSERT_TRUE(_host->waitForCalls(QStringLiteral("window_manager"), 16));
    const QStringList methods = _host->methods(QStringLiteral("window_manager"));
    const qsizetype leave = methods.indexOf(c.leave);
    ASSERT_GE(leave, 0) << methods.join(QLatin1Char(' ')).toStdString();
    EXPECT_LT(leave, methods.indexOf(QStringLiteral("setSize")));
    EXPECT_GT(leave, methods.indexOf(c.query));
    EXPECT_EQ(_host->calls(QStringLiteral("window_manager"))[std::size_t(leave)].arguments, c.arguments);
    for (const QString &other : {QStringLiteral("setFullScreen"), QStringLiteral("unmaximize"), QStringLiteral("restore")}) {
        if (other != c.leave)
            EXPECT_FALSE(methods.contains(other)) << other.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, WindowStateTable,
    ::testing::Values(StateCase{"fullScreen", QStringLiteral("isFullScreen"), QStringLiteral("setFullScreen"),
                                Value(ValueMap{{Value("isFullScreen"), Value(false)}})},
                      StateCase{"maximised", QStringLiteral("isMaximized"), QStringLiteral("unmaximize"), Value()},
                      StateCase{"minimised", QStringLiteral("isMinimized"), QStringLiteral("restore"), Value()}));

TEST_F(AppEntryTest, AQuitWhileTheCoreConnectsLateRunsAfterStartUp) {
    _core->setScenario(nlohmann::ordered_json::parse(R"({"connectDelayMs": 600})"));
    launch();
    ASSERT_TRUE(waitUntil([] { return appInitializer != nullptr; }));
    _host->send(QStringLiteral("window_ext"), QStringLiteral("shouldTerminate"));
    EXPECT_TRUE(exitCodes.empty());
    ASSERT_TRUE(waitUntil([this] { return !exitCodes.empty(); }, 15000));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    expectLoggedInOrder({QStringLiteral("Clash初始化完成"), QStringLiteral("应用程序正在关闭，保存配置并清理资源..."),
                         QStringLiteral("应用程序清理完成，准备退出")});
    EXPECT_TRUE(coreStopped());
    // A client on its way out shows no window: the window is shaped, never shown.
    ASSERT_TRUE(_host->waitForCalls(QStringLiteral("window_manager"), 13));
    for (int turn = 0; turn < 5; ++turn)
        QCoreApplication::processEvents();
    const QStringList methods = _host->methods(QStringLiteral("window_manager"));
    EXPECT_TRUE(methods.contains(QStringLiteral("setTitle"))) << methods.join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(methods.contains(QStringLiteral("show")));
    EXPECT_FALSE(methods.contains(QStringLiteral("focus")));
}

TEST_F(AppEntryTest, TheViewControllerLoadsTheLibraryAndRunsTheEntryPoint) {
    embed::ViewController controller(QStringLiteral(RUVENA_BINARY_DIR "/app/libApp.so"));
    ASSERT_TRUE(controller.isRunning()) << controller.errorString().toStdString();
    controller.view()->resize(500, 920);
    controller.view()->show();
    auto *shell = controller.view()->findChild<MyApp *>();
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(waitUntil([shell] { return shell->navigator().currentRoute() == AppPages::initial; }, 15000));
    EXPECT_EQ(shell->geometry(), QRect(0, 0, 500, 920));
}

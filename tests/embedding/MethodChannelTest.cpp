#include "embedding/MessengerLink.h"
#include "embedding/MethodChannel.h"
#include "embedding/PluginRegistry.h"
#include "embedding/ViewController.h"
#include "support/EventWait.h"

#include "support/VirtualClock.h"

#include <QLabel>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

using namespace embed;

namespace {

// QCoro::waitFor does not pass an exception on (the loop would never end), so catch it inside.
struct Failure {
    std::exception_ptr error;
};

QCoro::Task<Failure> failureOf(QCoro::Task<Value> task) {
    try {
        co_await task;
    } catch (...) {
        co_return Failure{std::current_exception()};
    }
    co_return Failure{};
}

} // namespace

TEST(MessengerLinkTest, DeliversAndRepliesOnLaterLoopTurns) {
    MessengerLink link;
    QStringList events;
    link.hostSide().setMessageHandler(QStringLiteral("c"), [&](const QByteArray &message, BinaryReply reply) {
        events << QStringLiteral("delivered ") + QString::fromUtf8(message);
        reply("answer");
        reply("second answer is ignored");
        events << QStringLiteral("replied");
    });
    int replies = 0;
    link.appSide().send(QStringLiteral("c"), "hello", [&](const QByteArray &reply) {
        ++replies;
        events << QStringLiteral("got ") + QString::fromUtf8(reply);
    });
    events << QStringLiteral("sent");
    EXPECT_EQ(events, QStringList{QStringLiteral("sent")});
    VirtualClock::drainEvents();
    EXPECT_EQ(events, (QStringList{QStringLiteral("sent"), QStringLiteral("delivered hello"), QStringLiteral("replied"),
                                   QStringLiteral("got answer")}));
    EXPECT_EQ(replies, 1);
}

TEST(MessengerLinkTest, AnUnhandledChannelAnswersEmptyAndAHandlerCanBeRemoved) {
    MessengerLink link;
    link.appSide().setMessageHandler(QStringLiteral("c"), [](const QByteArray &, BinaryReply reply) { reply("x"); });
    link.appSide().setMessageHandler(QStringLiteral("c"), {});
    std::optional<QByteArray> reply;
    link.hostSide().send(QStringLiteral("c"), "m", [&](const QByteArray &bytes) { reply = bytes; });
    VirtualClock::drainEvents();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->isEmpty());
}

TEST(MethodChannelTest, ReplySentSynchronouslyArrivesOnTheNextLoopTurn) {
    MessengerLink link;
    MethodChannel host(link.hostSide(), QStringLiteral("tray_manager"));
    MethodChannel app(link.appSide(), QStringLiteral("tray_manager"));
    std::vector<MethodCall> calls;
    host.setMethodCallHandler([&](const MethodCall &call, MethodResult result) {
        calls.push_back(call);
        if (call.method == QStringLiteral("fail"))
            result.error(QStringLiteral("unavailable"), QStringLiteral("no tray"), 3);
        else
            result.success(ValueList{call.method, call.arguments});
    });

    std::optional<MethodResponse> response;
    app.invokeMethod(QStringLiteral("setIcon"), ValueMap{{QStringLiteral("iconPath"), QStringLiteral("/a.png")}},
                     [&](const MethodResponse &r) { response = r; });
    EXPECT_TRUE(calls.empty());
    QCoreApplication::processEvents();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(response.has_value()) << "the reply must wait for the next loop turn";
    VirtualClock::drainEvents();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->result,
              Value(ValueList{QStringLiteral("setIcon"), ValueMap{{QStringLiteral("iconPath"), QStringLiteral("/a.png")}}}));

    EXPECT_EQ(waitForTask(app.invoke(QStringLiteral("x"), 1)), Value(ValueList{QStringLiteral("x"), 1}));
    try {
        std::rethrow_exception(waitForTask(failureOf(app.invoke(QStringLiteral("fail")))).error);
    } catch (const PlatformError &e) {
        EXPECT_EQ(e.code, QStringLiteral("unavailable"));
        EXPECT_EQ(e.message, QStringLiteral("no tray"));
        EXPECT_EQ(e.details, Value(3));
    }
}

TEST(MethodChannelTest, AChannelWithoutHandlerAnswersNotImplemented) {
    MessengerLink link;
    MethodChannel host(link.hostSide(), QStringLiteral("window_manager"));
    MethodChannel app(link.appSide(), QStringLiteral("window_manager"));
    EXPECT_EQ(waitForTask(app.call(QStringLiteral("hide"))).kind, MethodResponse::Kind::notImplemented);
    EXPECT_THROW(std::rethrow_exception(waitForTask(failureOf(app.invoke(QStringLiteral("hide")))).error),
                 MissingPluginError);

    // A handler that declines, and one that drops the call without answering.
    host.setMethodCallHandler([](const MethodCall &call, MethodResult result) {
        if (call.method == QStringLiteral("decline"))
            result.notImplemented();
    });
    EXPECT_EQ(waitForTask(app.call(QStringLiteral("decline"))).kind, MethodResponse::Kind::notImplemented);
    EXPECT_EQ(waitForTask(app.call(QStringLiteral("drop"))).kind, MethodResponse::Kind::error);

    host.setMethodCallHandler({});
    EXPECT_EQ(waitForTask(app.call(QStringLiteral("decline"))).kind, MethodResponse::Kind::notImplemented);
}

TEST(MethodChannelTest, AHandlerDiesWithItsChannelWithoutTouchingTheMessenger) {
    MessengerLink link;
    MethodChannel app(link.appSide(), QStringLiteral("tray_manager"));
    int handled = 0;
    {
        MethodChannel host(link.hostSide(), QStringLiteral("tray_manager"));
        host.setMethodCallHandler([&](const MethodCall &, MethodResult result) {
            ++handled;
            result.success();
        });
        EXPECT_EQ(waitForTask(app.call(QStringLiteral("setIcon"))).kind, MethodResponse::Kind::success);
    }
    // The front-end that owned the handler is gone: calls no longer reach what it captured.
    EXPECT_EQ(waitForTask(app.call(QStringLiteral("setIcon"))).kind, MethodResponse::Kind::notImplemented);
    EXPECT_EQ(handled, 1);

    // A channel that outlives its messenger (singletons at exit) is destroyed without using it.
    auto shortLived = std::make_unique<MessengerLink>();
    auto orphan = std::make_unique<MethodChannel>(shortLived->hostSide(), QStringLiteral("window_ext"));
    orphan->setMethodCallHandler([](const MethodCall &, MethodResult result) { result.success(); });
    shortLived.reset();
    orphan.reset();
}

TEST(MethodChannelTest, AMalformedCallIsAnsweredWithAnError) {
    MessengerLink link;
    MethodChannel host(link.hostSide(), QStringLiteral("c"));
    bool handled = false;
    host.setMethodCallHandler([&](const MethodCall &, MethodResult result) {
        handled = true;
        result.success();
    });
    std::optional<QByteArray> reply;
    link.appSide().send(QStringLiteral("c"), QByteArray("\x03\x01", 2), [&](const QByteArray &r) { reply = r; });
    VirtualClock::drainEvents();
    EXPECT_FALSE(handled);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(StandardMethodCodec::decodeEnvelope(*reply).errorCode, QStringLiteral("bad_call"));
}

TEST(PluginRegistryTest, RecordsRegistrationOrderAndKeepsOneRegistrarPerPlugin) {
    MessengerLink link;
    QWidget view;
    PluginRegistry registry(link.hostSide(), &view);
    PluginRegistrar &tray = registry.registrarForPlugin(QStringLiteral("TrayManagerPlugin"));
    registry.registrarForPlugin(QStringLiteral("WindowExtPlugin"));
    EXPECT_EQ(&registry.registrarForPlugin(QStringLiteral("TrayManagerPlugin")), &tray);
    registry.registrarForPlugin(QStringLiteral("HostkitAuxPlugin"));
    EXPECT_EQ(registry.registrationOrder(),
              (QStringList{QStringLiteral("TrayManagerPlugin"), QStringLiteral("WindowExtPlugin"),
                           QStringLiteral("HostkitAuxPlugin")}));
    EXPECT_EQ(&tray.messenger(), &link.hostSide());
    EXPECT_EQ(tray.view(), &view);
    EXPECT_EQ(tray.pluginName(), QStringLiteral("TrayManagerPlugin"));
}

namespace {
const QString kAppStandin = QStringLiteral(RUVENA_BINARY_DIR "/tools/app-standin/libAppStandin.so");
}

TEST(ViewControllerTest, LoadsTheAppAndRunsItsEntryPointWithTheAppSideMessenger) {
    QWidget window;
    ViewController controller(kAppStandin, &window);
    ASSERT_TRUE(controller.isRunning()) << controller.errorString().toStdString();
    EXPECT_EQ(controller.view()->parentWidget(), &window);
    auto *label = controller.view()->findChild<QLabel *>(QStringLiteral("appStandinLabel"));
    ASSERT_NE(label, nullptr);

    // A plug-in registered after the start still receives the App's calls: they are queued.
    MethodChannel plugin(controller.registrarForPlugin(QStringLiteral("PongPlugin")).messenger(),
                         QStringLiteral("app_standin"));
    plugin.setMethodCallHandler([](const MethodCall &call, MethodResult result) {
        result.success(QStringLiteral("pong ") + call.arguments.toString());
    });
    EXPECT_EQ(waitForTask(plugin.invoke(QStringLiteral("echo"), Int64List{1, 2})), Value(Int64List{1, 2}));
    EXPECT_EQ(waitForTask(plugin.invoke(QStringLiteral("ping"), QStringLiteral("x"))), Value(QStringLiteral("pong x")));
    EXPECT_EQ(controller.registrationOrder(), QStringList{QStringLiteral("PongPlugin")});
}

TEST(ViewControllerTest, ReportsALibraryThatCannotBeStarted) {
    ViewController missing(QStringLiteral("/nonexistent/libApp.so"));
    EXPECT_FALSE(missing.isRunning());
    EXPECT_FALSE(missing.errorString().isEmpty());

    // A library without the entry point is not run.
    ViewController noEntry(QStringLiteral(RUVENA_BINARY_DIR "/embedding/libEmbedding.a"));
    EXPECT_FALSE(noEntry.isRunning());
}

#include "runner/GeneratedPluginRegistrant.h"

#include "support/FakeApp.h"

#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

using embed::MethodResponse;

TEST(GeneratedPluginRegistrantTest, RegistersTheThirteenPluginsInTheirOrder) {
    FakeApp app;
    QWidget window;
    embed::PluginRegistry registry(app.hostSide(), &window);
    registerGeneratedPlugins(registry);
    EXPECT_EQ(registry.registrationOrder(),
              (QStringList{"ConnectivityPlugin", "DeviceInfoPlusMacosPlugin", "FlutterLocalNotificationsPlugin",
                           "FPPPackageInfoPlusPlugin", "PathProviderPlugin", "ProtocolHandlerMacosPlugin",
                           "ScreenRetrieverMacosPlugin", "SharedPreferencesPlugin", "TrayManagerPlugin",
                           "UrlLauncherPlugin", "WindowExtPlugin", "WindowManagerPlugin", "HostkitAuxPlugin"}));
}

// The App starts before the plug-ins are registered; its first calls wait in the queue and must
// find their handlers once the loop turns.
TEST(GeneratedPluginRegistrantTest, CallsTheAppMadeBeforeRegistrationFindTheirHandlers) {
    FakeApp app;
    QWidget window;
    auto *view = new QWidget(&window);
    embed::PluginRegistry registry(app.hostSide(), view);

    std::vector<MethodResponse> responses;
    const auto record = [&](const MethodResponse &response) { responses.push_back(response); };
    embed::MethodChannel windowManager(app.ownSide(), QStringLiteral("window_manager"));
    embed::MethodChannel tray(app.ownSide(), QStringLiteral("tray_manager"));
    embed::MethodChannel hostkit(app.ownSide(), QStringLiteral("hostkit_aux"));
    windowManager.invokeMethod(QStringLiteral("isVisible"), {}, record);
    tray.invokeMethod(QStringLiteral("setToolTip"), embed::ValueMap{{QStringLiteral("toolTip"), QStringLiteral("Pelko")}},
                      record);
    hostkit.invokeMethod(QStringLiteral("getPlatformVersion"), {}, record);
    registerGeneratedPlugins(registry);

    ASSERT_TRUE(QTest::qWaitFor([&] { return responses.size() == 3; }));
    for (const MethodResponse &response : responses)
        EXPECT_TRUE(response.isSuccess()) << response.errorCode.toStdString();
    EXPECT_EQ(responses[0].result, embed::Value(false));
}

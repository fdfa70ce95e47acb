#include "runner/GeneratedPluginRegistrant.h"

#include "hostkit_aux/HostkitAuxPlugin.h"
#include "runner/plugins/TrayManagerPlugin.h"
#include "runner/plugins/WindowExtPlugin.h"
#include "runner/plugins/WindowManagerPlugin.h"

namespace {

// The plug-ins of the Mac bundle that the App never calls on this desktop (connectivity, device
// and package information, notifications, URL schemes, screens) or does through its own means
// (paths, preferences, links): they keep their place in the order and open no channel.
void registerPlaceholder(embed::PluginRegistrar &) {}

struct Plugin {
    const char *name;
    void (*registerWith)(embed::PluginRegistrar &registrar);
};

constexpr Plugin kPlugins[] = {
    {"ConnectivityPlugin", registerPlaceholder},
    {"DeviceInfoPlusMacosPlugin", registerPlaceholder},
    {"FlutterLocalNotificationsPlugin", registerPlaceholder},
    {"FPPPackageInfoPlusPlugin", registerPlaceholder},
    {"PathProviderPlugin", registerPlaceholder},
    {"ProtocolHandlerMacosPlugin", registerPlaceholder},
    {"ScreenRetrieverMacosPlugin", registerPlaceholder},
    {"SharedPreferencesPlugin", registerPlaceholder},
    {"TrayManagerPlugin", &TrayManagerPlugin::registerWithRegistrar},
    {"UrlLauncherPlugin", registerPlaceholder},
    {"WindowExtPlugin", &WindowExtPlugin::registerWithRegistrar},
    {"WindowManagerPlugin", &WindowManagerPlugin::registerWithRegistrar},
    {"HostkitAuxPlugin", &HostkitAuxPlugin::registerWithRegistrar},
};

} // namespace

void registerGeneratedPlugins(embed::PluginRegistry &registry) {
    for (const Plugin &plugin : kPlugins)
        plugin.registerWith(registry.registrarForPlugin(QString::fromLatin1(plugin.name)));
}

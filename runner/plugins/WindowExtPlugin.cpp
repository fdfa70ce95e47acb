#include "runner/plugins/WindowExtPlugin.h"

#include <QWidget>

namespace {
WindowExtPlugin *g_instance = nullptr;
} // namespace

void WindowExtPlugin::registerWithRegistrar(embed::PluginRegistrar &registrar) {
    new WindowExtPlugin(registrar.messenger(), registrar.view());
}

WindowExtPlugin *WindowExtPlugin::instance() {
    return g_instance;
}

WindowExtPlugin::WindowExtPlugin(embed::BinaryMessenger &messenger, QObject *parent)
    : QObject(parent), _channel(std::make_unique<embed::MethodChannel>(messenger, QString::fromLatin1(kChannel))) {
    g_instance = this;
    _channel->setMethodCallHandler([this](const embed::MethodCall &call, embed::MethodResult result) {
        if (call.method != QStringLiteral("terminating"))
            return result.notImplemented();
        _appTerminating = true;
        result.success();
    });
}

WindowExtPlugin::~WindowExtPlugin() {
    if (g_instance == this)
        g_instance = nullptr;
}

void WindowExtPlugin::notifyShouldTerminate() {
    _channel->invokeMethod(QStringLiteral("shouldTerminate"));
}

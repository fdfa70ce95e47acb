#pragma once

#include "embedding/MethodChannel.h"
#include "embedding/PluginRegistry.h"

#include <QObject>

#include <memory>

// The host's end of channel "window_ext": tells the App that the user or the system wants it to
// quit. The App shuts down and ends the process itself; the host never does. The App says when
// it has begun to quit ("terminating"), whatever asked it to.
class WindowExtPlugin : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kChannel = "window_ext";

    // The plug-in lives as long as the registrar's view; the latest one registered is instance().
    static void registerWithRegistrar(embed::PluginRegistrar &registrar);
    // The registered plug-in, or nullptr when there is none.
    static WindowExtPlugin *instance();

    explicit WindowExtPlugin(embed::BinaryMessenger &messenger, QObject *parent = nullptr);
    ~WindowExtPlugin() override;

    // Sends "shouldTerminate"; the reply is not waited for.
    void notifyShouldTerminate();
    // Whether the App has begun to quit.
    bool appTerminating() const { return _appTerminating; }

private:
    std::unique_ptr<embed::MethodChannel> _channel;
    bool _appTerminating = false;
};

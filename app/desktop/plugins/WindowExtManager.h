#pragma once

#include "embedding/MethodChannel.h"

#include "foundation/ListenerList.h"

#include <memory>
#include <vector>

class WindowExtListener {
public:
    virtual ~WindowExtListener() = default;
    virtual void onShouldTerminate() {}
    virtual void onTaskbarCreated() {}
};

// Owns channel "window_ext", on which the host's window extension tells the App that the
// system wants it to quit ("shouldTerminate") or that the taskbar came back ("taskbarCreated").
// Every call is answered null; unknown methods have no effect. The one call the other way,
// "terminating" (no arguments, reply ignored), tells the host that the App has begun to quit:
// from then on the host does not answer a copy that starts, which then starts on its own once
// this process has ended.
class WindowExtManager {
public:
    static constexpr const char *kChannel = "window_ext";

    static WindowExtManager &instance();
    // A fresh manager on HostConnection's current messenger, without listeners.
    static void resetForTests();
    ~WindowExtManager();

    void addListener(WindowExtListener *listener);
    void removeListener(WindowExtListener *listener);
    bool hasListener(const WindowExtListener *listener) const;

    // Sends "terminating" to the host; the reply is not waited for.
    void notifyTerminating();

private:
    WindowExtManager();

    std::unique_ptr<embed::MethodChannel> _channel;
    ListenerList<WindowExtListener> _listeners;
};

inline WindowExtManager &windowExtManager() {
    return WindowExtManager::instance();
}

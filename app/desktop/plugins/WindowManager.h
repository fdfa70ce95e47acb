#pragma once

#include "embedding/MethodChannel.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include "foundation/ListenerList.h"

#include <memory>
#include <vector>

class WindowListener {
public:
    virtual ~WindowListener() = default;
    virtual void onWindowClose() {}
    virtual void onWindowFocus() {}
    virtual void onWindowBlur() {}
    virtual void onWindowMaximize() {}
    virtual void onWindowUnmaximize() {}
    virtual void onWindowMinimize() {}
    virtual void onWindowRestore() {}
    virtual void onWindowResize() {}
    virtual void onWindowResized() {}
    virtual void onWindowMove() {}
    virtual void onWindowMoved() {}
    virtual void onWindowEnterFullScreen() {}
    virtual void onWindowLeaveFullScreen() {}
};

// The App's front-end of the host's window plug-in, on channel "window_manager".
//
// App to host: every method the host answers (arguments that are missing or of the wrong type are
// refused with error "BAD_ARGS"; other method names are not implemented). This class has functions
// for "show", "hide", "focus", "minimize", "restore" and "isMinimized"; the rest go through call().
//   "show", "hide", "focus" (raise and activate), "minimize", "restore", "unmaximize"   -> null
//   "isMinimized", "isMaximized", "isFullScreen", "isVisible"                          -> bool
//   "ensureInitialized", "waitUntilReadyToShow"                                        -> null at once
//   "setTitleBarStyle"   {"titleBarStyle": text, "windowButtonVisibility": bool}       -> null
//   "setFullScreen"      {"isFullScreen": bool}                                        -> null
//   "setSize", "setMinimumSize", "setMaximumSize"  {"width": number, "height": number} -> null
//   "center"                                                                           -> null
//   "setBackgroundColor" {"alpha", "red", "green", "blue"} (or "a", "r", "g", "b"), each 0..255;
//                        alpha 0 keeps the window white                                -> null
//   "setSkipTaskbar"     {"isSkipTaskbar": bool}                                       -> null
//   "setTitle"           {"title": text}                                               -> null
//   "startDragging"                                                                    -> null
// The entry point sends, in order:
//   "waitUntilReadyToShow"  no arguments; answered once the window can be shown
//   "setTitleBarStyle"      {"titleBarStyle": "hidden", "windowButtonVisibility": true}
//   "isFullScreen"          no arguments; answered bool. When true: "setFullScreen" {"isFullScreen": false}
//   "isMaximized"           no arguments; answered bool. When true: "unmaximize" (no arguments)
//   "isMinimized"           no arguments; answered bool. When true: "restore"
//   "setSize"               {"width": 500.0, "height": 920.0} (logical points, doubles)
//   "center"                no arguments; centres the window on its screen
//   "setMinimumSize"        {"width": 500.0, "height": 920.0}
//   "setMaximumSize"        {"width": 500.0, "height": 920.0}
//   "setBackgroundColor"    {"alpha": 0, "red": 0, "green": 0, "blue": 0} (ints 0-255)
//   "setSkipTaskbar"        {"isSkipTaskbar": false}
//   "setTitle"              {"title": "Ruvenza"}
//   "show", then "focus"    no arguments; sent even when an option before was refused
// then, whenever the shown window goes to another screen or its screen's free area changes,
// the height fitted again (920, or less on a short screen):
//   "setMinimumSize" and "setMaximumSize" (the minimum first when the window shrinks, the maximum
//                           first when it grows), then "setSize"; "center" when the frame is no
//                           longer on the screen
// and, from the pages:
//   "startDragging"         no arguments; a native drag of the window by the pointer that is down
// Host to App (answered null):
//   "onEvent" {"eventName": "close"|"focus"|"blur"|"maximize"|"unmaximize"|"minimize"|"restore"|
//              "resize"|"resized"|"move"|"moved"|"enter-full-screen"|"leave-full-screen"}
class WindowManager {
public:
    static constexpr const char *kChannel = "window_manager";

    static WindowManager &instance();
    // A fresh front-end on HostConnection's current messenger, without listeners.
    static void resetForTests();
    ~WindowManager();

    QCoro::Task<void> show();
    QCoro::Task<void> hide();
    QCoro::Task<void> focus();
    QCoro::Task<void> minimize();
    QCoro::Task<void> restore();
    QCoro::Task<bool> isMinimized();
    // Any other method of the plug-in; throws what MethodChannel::invoke throws.
    QCoro::Task<embed::Value> call(QString method, embed::Value arguments = {});

    void addListener(WindowListener *listener);
    void removeListener(WindowListener *listener);
    bool hasListener(const WindowListener *listener) const;

private:
    WindowManager();
    void dispatch(const QString &eventName);

    std::unique_ptr<embed::MethodChannel> _channel;
    ListenerList<WindowListener> _listeners;
};

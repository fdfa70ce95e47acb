#pragma once

#include "embedding/MethodChannel.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include "foundation/ListenerList.h"

#include <memory>
#include <optional>
#include <vector>

// One entry of the tray's context menu. Ids are handed out by TrayManager::setContextMenu.
struct TrayMenuItem {
    enum class Type { normal, separator };

    int id = 0;
    QString key;
    QString label;
    Type type = Type::normal;

    static TrayMenuItem item(QString key, QString label) { return {0, std::move(key), std::move(label), Type::normal}; }
    static TrayMenuItem separator() { return {0, {}, {}, Type::separator}; }
};

class TrayListener {
public:
    virtual ~TrayListener() = default;
    virtual void onTrayIconMouseDown() {}
    virtual void onTrayIconMouseUp() {}
    virtual void onTrayIconRightMouseDown() {}
    virtual void onTrayIconRightMouseUp() {}
    virtual void onTrayMenuItemClick(const TrayMenuItem &) {}
};

// The App's front-end of the host's tray plug-in, on channel "tray_manager".
//
// App to host (each answered null, or an error when the tray cannot do it; a host without a
// system tray answers "setIcon" with an error):
//   "setIcon"          {"iconPath": absolute path, "isTemplate": bool, "iconPosition": "left"|"right"}
//   "setToolTip"       {"toolTip": text}
//   "setContextMenu"   {"menu": {"items": [{"id": int, "type": "normal"|"separator",
//                                           "key": text|null, "label": text|null}]}}
//   "popUpContextMenu" no arguments
// Host to App (answered null):
//   "onTrayIconMouseDown", "onTrayIconMouseUp", "onTrayIconRightMouseDown",
//   "onTrayIconRightMouseUp"  no arguments
//   "onTrayMenuItemClick"     {"id": int}; an id of no item of the current menu is dropped
class TrayManager {
public:
    static constexpr const char *kChannel = "tray_manager";

    static TrayManager &instance();
    // A fresh front-end on HostConnection's current messenger, without listeners.
    static void resetForTests();
    ~TrayManager();

    QCoro::Task<void> setIcon(QString iconPath, bool isTemplate = false, QString iconPosition = QStringLiteral("left"));
    QCoro::Task<void> setToolTip(QString toolTip);
    QCoro::Task<void> setContextMenu(std::vector<TrayMenuItem> items);
    QCoro::Task<void> popUpContextMenu();

    void addListener(TrayListener *listener);
    void removeListener(TrayListener *listener);
    bool hasListener(const TrayListener *listener) const;

    const std::vector<TrayMenuItem> &contextMenu() const { return _menu; }

private:
    TrayManager();
    void handle(const embed::MethodCall &call);

    std::unique_ptr<embed::MethodChannel> _channel;
    ListenerList<TrayListener> _listeners;
    std::vector<TrayMenuItem> _menu;
    int _nextId = 1;
};

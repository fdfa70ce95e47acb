#pragma once

#include "embedding/MethodChannel.h"
#include "embedding/PluginRegistry.h"

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>

class QMenu;

// The host's end of channel "tray_manager" (the App's front-end lists the methods) over the
// desktop's system tray: the icon, its tool-tip and one context menu whose item clicks go back
// to the App by id.
class TrayManagerPlugin : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kChannel = "tray_manager";

    static void registerWithRegistrar(embed::PluginRegistrar &registrar);

    explicit TrayManagerPlugin(embed::BinaryMessenger &messenger, QObject *parent = nullptr);
    ~TrayManagerPlugin() override;

    // The menu of the last "setContextMenu", or nullptr.
    QMenu *contextMenu() const { return _menu.get(); }

private:
    void handle(const embed::MethodCall &call, embed::MethodResult &result);
    void setIcon(const embed::Value &args, embed::MethodResult &result);
    void setContextMenu(const embed::Value &args, embed::MethodResult &result);
    void onActivated(QSystemTrayIcon::ActivationReason reason);
    void send(const QString &method, const embed::Value &arguments = {});

    std::unique_ptr<embed::MethodChannel> _channel;
    std::unique_ptr<QMenu> _menu;
    // Made at once and shown by the first good "setIcon"; it keeps the tool-tip and menu until then.
    QSystemTrayIcon *_icon;
};

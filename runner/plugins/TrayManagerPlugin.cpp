#include "runner/plugins/TrayManagerPlugin.h"

#include "runner/plugins/MethodArguments.h"

#include <QCursor>
#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QWidget>

void TrayManagerPlugin::registerWithRegistrar(embed::PluginRegistrar &registrar) {
    new TrayManagerPlugin(registrar.messenger(), registrar.view());
}

TrayManagerPlugin::TrayManagerPlugin(embed::BinaryMessenger &messenger, QObject *parent)
    : QObject(parent),
      _channel(std::make_unique<embed::MethodChannel>(messenger, QString::fromLatin1(kChannel))),
      _icon(new QSystemTrayIcon(this)) {
    connect(_icon, &QSystemTrayIcon::activated, this, &TrayManagerPlugin::onActivated);
    _channel->setMethodCallHandler([this](const embed::MethodCall &call, embed::MethodResult result) {
        handle(call, result);
    });
}

TrayManagerPlugin::~TrayManagerPlugin() = default;

void TrayManagerPlugin::handle(const embed::MethodCall &call, embed::MethodResult &result) {
    if (call.method == QStringLiteral("setIcon")) {
        setIcon(call.arguments, result);
    } else if (call.method == QStringLiteral("setToolTip")) {
        const auto toolTip = arguments::text(call.arguments, "toolTip");
        if (!toolTip)
            return result.error(arguments::kBadArgs, QStringLiteral("setToolTip expects {\"toolTip\": text}"));
        _icon->setToolTip(*toolTip);
        result.success();
    } else if (call.method == QStringLiteral("setContextMenu")) {
        setContextMenu(call.arguments, result);
    } else if (call.method == QStringLiteral("popUpContextMenu")) {
        if (_menu)
            _menu->popup(QCursor::pos());
        result.success();
    } else {
        result.notImplemented();
    }
}

void TrayManagerPlugin::setIcon(const embed::Value &args, embed::MethodResult &result) {
    const auto path = arguments::text(args, "iconPath");
    if (!path)
        return result.error(arguments::kBadArgs, QStringLiteral("setIcon expects {\"iconPath\": text}"));
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return result.error(QStringLiteral("NO_SYSTEM_TRAY"), QStringLiteral("this desktop has no system tray"));
    QImageReader reader(*path);
    const QImage image = reader.read();
    if (image.isNull())
        return result.error(QStringLiteral("BAD_ICON"), *path + QStringLiteral(": ") + reader.errorString());
    _icon->setIcon(QIcon(QPixmap::fromImage(image)));
    _icon->show();
    result.success();
}

void TrayManagerPlugin::setContextMenu(const embed::Value &args, embed::MethodResult &result) {
    const embed::Value items = args[QStringLiteral("menu")][QStringLiteral("items")];
    const auto *list = items.getIf<embed::ValueList>();
    if (!list)
        return result.error(arguments::kBadArgs, QStringLiteral("setContextMenu expects {\"menu\": {\"items\": [...]}}"));
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(QStringLiteral("trayMenu"));
    for (const embed::Value &item : *list) {
        const embed::Value type = item[QStringLiteral("type")];
        if (type == embed::Value(QStringLiteral("separator"))) {
            menu->addSeparator();
            continue;
        }
        const auto id = item[QStringLiteral("id")].toInteger();
        const embed::Value label = item[QStringLiteral("label")];
        if (!id || (!label.isNull() && !label.is<QString>()))
            return result.error(arguments::kBadArgs, QStringLiteral("a menu item needs an integer \"id\" and a text \"label\""));
        QAction *action = menu->addAction(label.toString());
        const embed::Value key = item[QStringLiteral("key")];
        action->setObjectName(key.toString());
        // The id goes back as the App sent it.
        const embed::Value clicked = item[QStringLiteral("id")];
        connect(action, &QAction::triggered, this, [this, clicked] {
            send(QStringLiteral("onTrayMenuItemClick"), embed::ValueMap{{QStringLiteral("id"), clicked}});
        });
    }
    _icon->setContextMenu(menu.get());
    _menu = std::move(menu);
    result.success();
}

void TrayManagerPlugin::onActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) {
        send(QStringLiteral("onTrayIconMouseDown"));
        send(QStringLiteral("onTrayIconMouseUp"));
    } else if (reason == QSystemTrayIcon::Context) {
        send(QStringLiteral("onTrayIconRightMouseDown"));
        send(QStringLiteral("onTrayIconRightMouseUp"));
    }
}

void TrayManagerPlugin::send(const QString &method, const embed::Value &arguments) {
    _channel->invokeMethod(method, arguments);
}

// tray-host-standin: the tray of a desktop, as the session bus shows it to programs. It owns
// org.kde.StatusNotifierWatcher with a host registered, so Qt offers a tray icon; it records
// the items that register and can click an item's menu entry by its label through the menu the
// item exports (com.canonical.dbusmenu).
//
// Standard output, one JSON line each: {"ready": true} once it owns the name, then
// {"item": service, "toolTip": text} for every item that registers. Standard input, one command
// a line: "click <label>" clicks that entry of the newest item's menu and answers
// {"clicked": label, "ok": bool}.

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

void say(const QJsonObject &line) {
    std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

// The title of a (sa(iiay)ss) tool-tip.
QString toolTipTitle(const QDBusArgument &arg) {
    QString icon, title, description;
    arg.beginStructure();
    arg >> icon;
    arg.beginArray();
    while (!arg.atEnd()) {
        int width = 0, height = 0;
        QByteArray pixels;
        arg.beginStructure();
        arg >> width >> height >> pixels;
        arg.endStructure();
    }
    arg.endArray();
    arg >> title >> description;
    arg.endStructure();
    return title;
}

// Every (id, label) of a dbusmenu layout (ia{sv}av), depth first.
void collectLabels(const QDBusArgument &arg, QList<QPair<int, QString>> &out) {
    int id = 0;
    QVariantMap properties;
    arg.beginStructure();
    arg >> id >> properties;
    out.append({id, properties.value(QStringLiteral("label")).toString().remove(QLatin1Char('_'))});
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        collectLabels(child.variant().value<QDBusArgument>(), out);
    }
    arg.endArray();
    arg.endStructure();
}

class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    QStringList items() const { return _items; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

    bool click(const QString &label) {
        if (_items.isEmpty())
            return false;
        const QString service = _items.last();
        QDBusMessage layout = QDBusMessage::createMethodCall(service, QStringLiteral("/MenuBar"),
                                                             QStringLiteral("com.canonical.dbusmenu"),
                                                             QStringLiteral("GetLayout"));
        layout << 0 << -1 << QStringList();
        const QDBusMessage reply = QDBusConnection::sessionBus().call(layout, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
            return false;
        QList<QPair<int, QString>> entries;
        collectLabels(reply.arguments().at(1).value<QDBusArgument>(), entries);
        for (const auto &[id, text] : entries) {
            if (text != label)
                continue;
            QDBusMessage event = QDBusMessage::createMethodCall(service, QStringLiteral("/MenuBar"),
                                                                QStringLiteral("com.canonical.dbusmenu"),
                                                                QStringLiteral("Event"));
            event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0)))
                  << static_cast<uint>(0);
            return QDBusConnection::sessionBus().call(event, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
        }
        return false;
    }

public slots:
    void RegisterStatusNotifierItem(const QString &serviceOrPath, const QDBusMessage &message) {
        // Qt names its item's service; others send only a path and are known by their sender.
        const QString service = serviceOrPath.startsWith(QLatin1Char('/')) ? message.service() : serviceOrPath;
        _items << service;
        QDBusMessage get = QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("ToolTip");
        // The item answers only once this call returns: ask from the event loop. An application
        // may register its icon before it sets the tool-tip, so an empty one is asked again for
        // a while, as a desktop's tray shows the tool-tip once it changes.
        QTimer::singleShot(0, this, [this, service, get] { reportToolTip(service, get, 30); });
        emit StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString &) {}

private:
    void reportToolTip(const QString &service, const QDBusMessage &get, int triesLeft) {
        const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
        QString title;
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            title = toolTipTitle(reply.arguments().first().value<QDBusVariant>().variant().value<QDBusArgument>());
        if (title.isEmpty() && triesLeft > 0) {
            QTimer::singleShot(100, this, [this, service, get, triesLeft] { reportToolTip(service, get, triesLeft - 1); });
            return;
        }
        say(QJsonObject{{QStringLiteral("item"), service}, {QStringLiteral("toolTip"), title}});
    }

signals:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();

private:
    QStringList _items;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Watcher watcher;
    if (!bus.isConnected() ||
        !bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        std::fprintf(stderr, "tray-host-standin: cannot own org.kde.StatusNotifierWatcher on the session bus\n");
        return 1;
    }
    say(QJsonObject{{QStringLiteral("ready"), true}});

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char line[1024];
        const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
        if (n <= 0) {
            app.quit();
            return;
        }
        const QString command = QString::fromUtf8(line, static_cast<int>(n)).trimmed();
        if (command.startsWith(QStringLiteral("click "))) {
            const QString label = command.mid(6);
            say(QJsonObject{{QStringLiteral("clicked"), label}, {QStringLiteral("ok"), watcher.click(label)}});
        }
    });
    return app.exec();
}

#include "main.moc"

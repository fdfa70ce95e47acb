#include "runner/InstanceSignals.h"

#include <QDBusError>
#include <QDBusMessage>

InstanceSignals::InstanceSignals(QDBusConnection bus, QObject *parent) : QObject(parent), _bus(std::move(bus)) {
    if (!_bus.isConnected()) {
        _error = _bus.lastError().message();
        if (_error.isEmpty())
            _error = QStringLiteral("no session bus");
        return;
    }
    _connected = true;
    const QString path = QString::fromLatin1(kPath);
    const QString interface = QString::fromLatin1(kInterface);
    _listening = _bus.connect(QString(), path, interface, QString::fromLatin1(kOpenApp), this,
                              SLOT(onOpenApp(QDBusMessage))) &&
                 _bus.connect(QString(), path, interface, QString::fromLatin1(kTerminateApp), this,
                              SLOT(onTerminateApp(QDBusMessage)));
    // One round trip to the bus: once it returns, the bus has our match rules, so a signal that
    // another copy posts from now on reaches us.
    const QDBusMessage ping = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    _bus.call(ping);
}

InstanceSignals::~InstanceSignals() {
    stopListening();
}

bool InstanceSignals::post(const char *member) {
    if (!_connected)
        return false;
    const QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                                                           QString::fromLatin1(member));
    return _bus.send(signal);
}

void InstanceSignals::stopListening() {
    if (!_listening)
        return;
    _listening = false;
    const QString path = QString::fromLatin1(kPath);
    const QString interface = QString::fromLatin1(kInterface);
    _bus.disconnect(QString(), path, interface, QString::fromLatin1(kOpenApp), this, SLOT(onOpenApp(QDBusMessage)));
    _bus.disconnect(QString(), path, interface, QString::fromLatin1(kTerminateApp), this,
                    SLOT(onTerminateApp(QDBusMessage)));
}

bool InstanceSignals::fromOtherProcess(const QDBusMessage &message) const {
    return message.service() != _bus.baseService();
}

void InstanceSignals::onOpenApp(const QDBusMessage &message) {
    if (fromOtherProcess(message))
        emit openAppReceived();
}

void InstanceSignals::onTerminateApp(const QDBusMessage &message) {
    if (fromOtherProcess(message))
        emit terminateAppReceived();
}

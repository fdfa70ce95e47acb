#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

class QDBusMessage;

// The single-instance hand-shake on the session bus: a copy that starts while another runs posts
// "openApp"; the running copy comes to the front and answers "terminateApp". Signals carry no
// arguments. A process hears only other processes' signals: the bus delivers our own back to us,
// and acting on them would make a lone copy quit at every launch.
class InstanceSignals : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kPath = "/com/tarnel/tarnelg";
    static constexpr const char *kInterface = "com.tarnel.tarnelg";
    static constexpr const char *kOpenApp = "openApp";
    static constexpr const char *kTerminateApp = "terminateApp";

    // Connects to the session bus. Without one, lastError() says why and nothing is heard or sent.
    explicit InstanceSignals(QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);
    ~InstanceSignals() override;

    bool isConnected() const { return _connected; }
    QString lastError() const { return _error; }

    // Posts the signal (kOpenApp or kTerminateApp); false without a bus.
    bool post(const char *member);
    // Stops listening (the process is about to end without the App's say).
    void stopListening();

signals:
    void openAppReceived();
    void terminateAppReceived();

private slots:
    void onOpenApp(const QDBusMessage &message);
    void onTerminateApp(const QDBusMessage &message);

private:
    bool fromOtherProcess(const QDBusMessage &message) const;

    QDBusConnection _bus;
    bool _connected = false;
    bool _listening = false;
    QString _error;
};

#pragma once

#include "foundation/Clock.h"
#include "foundation/Observable.h"
#include "models/ControlMessage.h"
#include "modules/connections/controllers/ConnectionList.h"
#include "routes/Controller.h"

#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

class AppLogger;
class ClashManager;
class ClashService;

// The live connections of the core, newest last: a snapshot when the page starts and on every
// pull, kept current in between by the core's connection events, cleaned every 120 s.
class ConnectionsController : public Controller {
    Q_OBJECT
public:
    static constexpr qint64 kCleanupIntervalMs = 120 * 1000;

    ConnectionsController();
    ~ConnectionsController() override;

    void onInit() override;
    void onClose() override;

    QCoro::Task<void> refreshConnections();
    // Both answer what the core answered; only a confirmed close changes the list.
    QCoro::Task<bool> closeConnection(QString id);
    QCoro::Task<bool> closeAllConnections();

    // One message of the core's stream; only connection events change anything.
    void handleMessage(const ControlMessage &message);
    // The clean-up the timer runs, at the clock's now.
    void cleanupOldConnections();

    // The stored records, oldest first. connectionsData notifies every change of them.
    const ConnectionList &connections() const { return _connections; }
    ObservableBase connectionsData;
    Observable<int> connectionCount{0};
    Observable<bool> isLoading{false};
    QSet<QString> closedConnectionIds;

    ClashManager &clashManager;
    ClashService &clashService;
    AppLogger &logger;

private:
    void start();
    void listChanged();

    ConnectionList _connections;
    std::unique_ptr<ClockTimer> cleanupTimer;
    QMetaObject::Connection eventSubscription;
};

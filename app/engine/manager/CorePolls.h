#pragma once

#include "models/ConnectionsSnapshot.h"

#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <optional>

struct CoreState;

// What the pages poll from the running core and the actions beside it: speed and totals, the
// connections and their closing, the reset of the totals, and a node's delay. Each answers
// "nothing" (and logs why) when the core does not run.
class CorePolls {
public:
    explicit CorePolls(CoreState &state) : _state(state) {}

    // {"up", "down"}: per second, or since the last reset with total; nothing when the core does
    // not run or did not answer.
    QCoro::Task<std::optional<nlohmann::ordered_json>> readTraffic(bool total);
    static QString formatTraffic(qint64 bytes);
    static QString formatSpeed(qint64 bytesPerSecond);
    QCoro::Task<QString> getConnections();
    QCoro::Task<ConnectionsSnapshot> getConnectionsSnapshot(int keepLast);
    QCoro::Task<bool> closeConnection(QString id);
    QCoro::Task<bool> closeConnections();
    QCoro::Task<bool> resetTrafficStats();
    QCoro::Task<int> testNodeLatency(QString proxyName);

private:
    CoreState &_state;
};

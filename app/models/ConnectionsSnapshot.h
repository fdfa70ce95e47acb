#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

// What the connections page keeps of the core's connections reply: how many connections the core
// reported, and only the newest of them, in the core's order (oldest first).
struct ConnectionsSnapshot {
    // Why there is no snapshot (no reply, a failure, a reply that is no connections map); the
    // page then shows no connections, as for an empty reply.
    std::optional<QString> failure;
    // Whether the reply had a "connections" list at all ("{}" has none).
    bool hasConnections = false;
    // The length of "connections" as received.
    qint64 total = 0;
    // The last records of "connections", each in its key order.
    std::vector<nlohmann::ordered_json> records;
};

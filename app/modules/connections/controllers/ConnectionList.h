#pragma once

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

// The connections the page holds, oldest first, with the rules that change them: connection
// events, the clean-up, the trim to the newest and closing. Records are the core's maps, kept
// whole; the page reads keys by name.
//
// Work per event does not grow with the number of live connections: the list never holds more
// than kMaxConnections records, a known id is found through an id -> position index, and every
// record carries a key and a revision, so a view redraws only the records that changed.
class ConnectionList {
public:
    using Json = nlohmann::ordered_json;

    static constexpr int kMaxConnections = 40;
    static constexpr qint64 kMaxAgeMs = 300 * 1000;
    static constexpr int kMaxClosedIds = 80;

    struct Entry {
        Json record;
        // Identity of the card showing this record; unchanged when the record is updated in place.
        quint64 key = 0;
        // Changes whenever the record changes.
        quint64 revision = 0;
    };

    // What a connection event did.
    enum class EventOutcome { ignored, added, updated, closed };

    // Replaces the whole list ("connections" of a snapshot, already trimmed by whoever read it).
    void reset(std::vector<Json> records);
    // No "connections" at all, as after a reply of "{}".
    void clearToNone();
    bool hasConnections() const { return _hasConnections; }

    const std::vector<Entry> &entries() const { return _entries; }
    int size() const { return int(_entries.size()); }

    // Applies one event map {"type", "data"}. Throws std::runtime_error with the text to log for
    // an event it cannot apply (a record that is not a map is not one of those: see the log
    // texts below), leaving the list as it was. closedIds receives the id of a "close".
    // warning receives the warning to log for a record that is not a map.
    EventOutcome applyEvent(const Json &event, QSet<QString> &closedIds, QString *warning);

    // Removes every record with this id; how many were removed.
    int removeId(const QString &id);

    // The clean-up at now: records with "start" and "id" that are closed or started more than
    // kMaxAgeMs before now go, then all but the newest kMaxConnections. Returns the size before.
    int cleanUp(const QDateTime &now, const QSet<QString> &closedIds);

    // Keeps the last count records.
    void trimToLast(int count);

    // The text of a record's "id", or nothing when it has none. Throws std::runtime_error when
    // "id" is present but not text.
    static std::optional<QString> idOf(const Json &record);

private:
    void append(Json record);
    void rebuildIndex();

    std::vector<Entry> _entries;
    // id -> position of its first record.
    QHash<QString, int> _index;
    bool _hasConnections = true;
    quint64 _nextKey = 0;
    quint64 _nextRevision = 0;
};

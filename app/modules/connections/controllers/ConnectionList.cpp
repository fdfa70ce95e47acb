#include "modules/connections/controllers/ConnectionList.h"

#include "modules/connections/widgets/ConnectionFormat.h"

#include <stdexcept>

std::optional<QString> ConnectionList::idOf(const Json &record) {
    const auto id = record.find("id");
    if (id == record.end() || id->is_null())
        return std::nullopt;
    if (!id->is_string())
        throw std::runtime_error("连接ID不是文本: " + id->dump());
    return QString::fromStdString(id->get<std::string>());
}

void ConnectionList::reset(std::vector<Json> records) {
    _entries.clear();
    _hasConnections = true;
    for (Json &record : records)
        _entries.push_back(Entry{std::move(record), ++_nextKey, ++_nextRevision});
    rebuildIndex();
}

void ConnectionList::clearToNone() {
    _entries.clear();
    _index.clear();
    _hasConnections = false;
}

void ConnectionList::rebuildIndex() {
    // Walked from the newest, so the first record with an id is the one an event replaces.
    _index.clear();
    for (int i = int(_entries.size()) - 1; i >= 0; --i) {
        const Json &record = _entries[std::size_t(i)].record;
        if (!record.is_object())
            continue;
        const auto id = record.find("id");
        if (id != record.end() && id->is_string())
            _index.insert(QString::fromStdString(id->get<std::string>()), i);
    }
}

void ConnectionList::append(Json record) {
    std::optional<QString> id;
    if (record.is_object()) {
        const auto found = record.find("id");
        if (found != record.end() && found->is_string())
            id = QString::fromStdString(found->get<std::string>());
    }
    _entries.push_back(Entry{std::move(record), ++_nextKey, ++_nextRevision});
    if (id && !_index.contains(*id))
        _index.insert(*id, int(_entries.size()) - 1);
    if (int(_entries.size()) > kMaxConnections) {
        _entries.erase(_entries.begin());
        rebuildIndex();
    }
}

ConnectionList::EventOutcome ConnectionList::applyEvent(const Json &event, QSet<QString> &closedIds,
                                                         QString *warning) {
    const auto type = event.find("type");
    if (type == event.end() || !type->is_string())
        return EventOutcome::ignored;
    const std::string &kind = type->get_ref<const std::string &>();
    if (kind != "request" && kind != "close")
        return EventOutcome::ignored;

    static const Json none;
    const auto found = event.find("data");
    const Json &record = found == event.end() ? none : *found;
    if (!record.is_object()) {
        if (warning) {
            const QString text = QString::fromStdString(record.dump(-1, ' ', false, Json::error_handler_t::replace));
            *warning = (kind == "request" ? QStringLiteral("连接数据格式不正确: ")
                                          : QStringLiteral("关闭连接数据格式不正确: ")) + text;
        }
        return EventOutcome::ignored;
    }
    const std::optional<QString> id = idOf(record);
    _hasConnections = true;

    if (kind == "request") {
        if (id) {
            if (const auto at = _index.constFind(*id); at != _index.constEnd()) {
                Entry &entry = _entries[std::size_t(*at)];
                entry.record = record;
                entry.revision = ++_nextRevision;
                return EventOutcome::updated;
            }
        }
        append(record);
        return EventOutcome::added;
    }
    if (!id)
        return EventOutcome::ignored;
    closedIds.insert(*id);
    removeId(*id);
    return EventOutcome::closed;
}

int ConnectionList::removeId(const QString &id) {
    if (!_index.contains(id))
        return 0;
    const std::string wanted = id.toStdString();
    const auto before = _entries.size();
    std::erase_if(_entries, [&](const Entry &entry) {
        if (!entry.record.is_object())
            return false;
        const auto found = entry.record.find("id");
        return found != entry.record.end() && found->is_string() && found->get_ref<const std::string &>() == wanted;
    });
    rebuildIndex();
    return int(before - _entries.size());
}

int ConnectionList::cleanUp(const QDateTime &now, const QSet<QString> &closedIds) {
    const int before = size();
    std::erase_if(_entries, [&](const Entry &entry) {
        const Json &record = entry.record;
        if (!record.is_object() || !record.contains("start") || !record.contains("id"))
            return false;
        const auto id = record.find("id");
        if (id->is_string() && closedIds.contains(QString::fromStdString(id->get<std::string>())))
            return true;
        const auto start = record.find("start");
        if (!start->is_string())
            return false;
        const std::optional<QDateTime> started = ConnectionFormat::parseStart(QString::fromStdString(start->get<std::string>()));
        return started && started->msecsTo(now) > kMaxAgeMs;
    });
    if (size() > kMaxConnections)
        _entries.erase(_entries.begin(), _entries.end() - kMaxConnections);
    if (size() != before)
        rebuildIndex();
    return before;
}

void ConnectionList::trimToLast(int count) {
    if (size() <= count)
        return;
    _entries.erase(_entries.begin(), _entries.end() - count);
    rebuildIndex();
}

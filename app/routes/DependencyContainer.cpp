#include "routes/DependencyContainer.h"

#include <vector>

DependencyContainer &DependencyContainer::instance() {
    static DependencyContainer container;
    return container;
}

void DependencyContainer::close(Entry &entry) {
    if (entry.controller && !entry.controller->_closed) {
        entry.controller->_closed = true;
        entry.controller->onClose();
    }
}

bool DependencyContainer::removeKey(std::type_index key) {
    const auto found = _entries.find(key);
    if (found == _entries.end())
        return false;
    // Out of the table before onClose(), so a controller that looks itself up while closing
    // finds nothing instead of itself half-closed; the instance lives until onClose() returns.
    Entry entry = std::move(found->second);
    _entries.erase(found);
    close(entry);
    return true;
}

void DependencyContainer::routeLeft(quint64 routeId) {
    if (routeId == 0)
        return;
    std::vector<std::type_index> leaving;
    for (const auto &[key, entry] : _entries) {
        if (entry.permanent)
            continue;
        const bool owned = entry.instance ? entry.owner == routeId : entry.registeredBy == routeId;
        if (owned)
            leaving.push_back(key);
    }
    for (const auto &key : leaving)
        removeKey(key);
}

void DependencyContainer::clear() {
    while (!_entries.empty())
        removeKey(_entries.begin()->first);
}

#pragma once

#include <algorithm>
#include <vector>

// Listeners in registration order, each at most once. Events go to a snapshot, so a listener
// may remove itself (or another) while an event is handed round.
template<typename Listener>
class ListenerList {
public:
    void add(Listener *listener) {
        if (!contains(listener))
            _listeners.push_back(listener);
    }
    void remove(Listener *listener) { std::erase(_listeners, listener); }
    bool contains(const Listener *listener) const {
        return std::find(_listeners.begin(), _listeners.end(), listener) != _listeners.end();
    }
    std::vector<Listener *> snapshot() const { return _listeners; }

private:
    std::vector<Listener *> _listeners;
};

#pragma once

#include "routes/Controller.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

// The app-wide registry of controllers (and of the few engine objects the pages find there).
//
// A page's binding registers what the page needs when its route is entered:
//
//     void LoginBinding() {                      // in AppPages, the route's binding
//         DependencyContainer::instance().lazyPut<AuthController>(
//             [] { return std::make_shared<AuthController>(); });
//     }
//
// and its view and controllers find it:
//
//     auto controller = DependencyContainer::instance().find<AuthController>();
//
// Rules:
// - A second put() or lazyPut() of a type that is already registered keeps the first (a route that
//   installs the same binding again shares the controller that exists).
// - An instance belongs to the route that was on top when it was made (put() makes it at once,
//   lazyPut() at the first find()); when that route leaves the navigator, onClose() runs once and
//   the container lets go of it. A lazy registration whose instance was never made leaves with the
//   route that registered it.
// - Permanent entries never leave (the dashboard controller, registered by the initial binding).
// - Controllers get onInit()/onClose(); any other type is simply held.
class DependencyContainer {
public:
    enum class Lifetime { route, permanent };

    static DependencyContainer &instance();

    // Registers instance unless the type is registered already; returns the registered one.
    template<typename T>
    std::shared_ptr<T> put(std::shared_ptr<T> instance, Lifetime lifetime = Lifetime::route) {
        const auto key = std::type_index(typeid(T));
        if (auto found = _entries.find(key); found != _entries.end())
            return make<T>(found->second);
        Entry &entry = _entries[key];
        entry.typeName = typeid(T).name();
        entry.permanent = _allPermanent || lifetime == Lifetime::permanent;
        entry.registeredBy = _currentRoute;
        adopt<T>(entry, std::move(instance));
        return std::static_pointer_cast<T>(entry.instance);
    }

    // Registers a factory that runs at the first find(), unless the type is registered already.
    template<typename T>
    void lazyPut(std::function<std::shared_ptr<T>()> factory, Lifetime lifetime = Lifetime::route) {
        const auto key = std::type_index(typeid(T));
        if (_entries.count(key))
            return;
        Entry &entry = _entries[key];
        entry.typeName = typeid(T).name();
        entry.permanent = _allPermanent || lifetime == Lifetime::permanent;
        entry.registeredBy = _currentRoute;
        entry.factory = [this, key, factory = std::move(factory)] {
            adopt<T>(_entries.at(key), factory());
        };
    }

    // The registered instance, made now when it was registered lazily. Throws std::out_of_range
    // when the type was never registered (a binding is missing: a programming error).
    template<typename T>
    std::shared_ptr<T> find() {
        const auto found = _entries.find(std::type_index(typeid(T)));
        if (found == _entries.end())
            throw std::out_of_range(std::string("not registered: ") + typeid(T).name());
        return make<T>(found->second);
    }

    template<typename T>
    bool isRegistered() const {
        return _entries.count(std::type_index(typeid(T))) > 0;
    }

    // True when registered and already made (find() would not run a factory).
    template<typename T>
    bool isMade() const {
        const auto found = _entries.find(std::type_index(typeid(T)));
        return found != _entries.end() && found->second.instance;
    }

    // Drops the registration (permanent ones too); onClose() runs when the instance was made.
    template<typename T>
    bool remove() {
        return removeKey(std::type_index(typeid(T)));
    }

    // The navigator's side: which route instances made from now on belong to, and a route that
    // has left. Route ids are the navigator's, unique for the run; 0 means no route.
    void setCurrentRoute(quint64 routeId) { _currentRoute = routeId; }
    quint64 currentRoute() const { return _currentRoute; }
    void routeLeft(quint64 routeId);

    // Runs a binding whose every registration is permanent (the shell's initial binding).
    void registerPermanently(const std::function<void()> &binding) {
        const bool previous = _allPermanent;
        _allPermanent = true;
        binding();
        _allPermanent = previous;
    }

    // Drops everything, permanent entries included (tests and the end of the shell).
    void clear();

private:
    struct Entry {
        std::string typeName;
        bool permanent = false;
        quint64 registeredBy = 0;
        quint64 owner = 0;
        std::shared_ptr<void> instance;
        Controller *controller = nullptr;
        std::function<void()> factory;
    };

    template<typename T>
    void adopt(Entry &entry, std::shared_ptr<T> instance) {
        entry.factory = nullptr;
        entry.owner = _currentRoute;
        entry.instance = instance;
        if constexpr (std::is_base_of_v<Controller, T>) {
            entry.controller = instance.get();
            if (entry.controller)
                entry.controller->onInit();
        }
    }

    template<typename T>
    std::shared_ptr<T> make(Entry &entry) {
        if (!entry.instance && entry.factory) {
            auto factory = std::move(entry.factory);
            factory();
        }
        return std::static_pointer_cast<T>(entry.instance);
    }

    bool removeKey(std::type_index key);
    static void close(Entry &entry);

    std::map<std::type_index, Entry> _entries;
    quint64 _currentRoute = 0;
    bool _allPermanent = false;
};

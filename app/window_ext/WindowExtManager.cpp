#include "window_ext/WindowExtManager.h"

#include "plugins/HostConnection.h"

#include <algorithm>

namespace {
std::unique_ptr<WindowExtManager> &slot() {
    static std::unique_ptr<WindowExtManager> manager;
    return manager;
}
} // namespace

WindowExtManager &WindowExtManager::instance() {
    auto &manager = slot();
    if (!manager)
        manager.reset(new WindowExtManager());
    return *manager;
}

void WindowExtManager::resetForTests() {
    slot().reset(new WindowExtManager());
}

WindowExtManager::WindowExtManager()
    : _channel(std::make_unique<embed::MethodChannel>(HostConnection::messenger(), QString::fromLatin1(kChannel))) {
    _channel->setMethodCallHandler([this](const embed::MethodCall &call, embed::MethodResult result) {
        // The answer goes first: whatever a listener starts (a shutdown) runs on without the host waiting.
        result.success();
        const std::vector<WindowExtListener *> listeners = _listeners;
        for (WindowExtListener *listener : listeners) {
            if (call.method == QStringLiteral("shouldTerminate"))
                listener->onShouldTerminate();
            else if (call.method == QStringLiteral("taskbarCreated"))
                listener->onTaskbarCreated();
        }
    });
}

WindowExtManager::~WindowExtManager() {
    _channel->setMethodCallHandler({});
}

void WindowExtManager::addListener(WindowExtListener *listener) {
    if (!hasListener(listener))
        _listeners.push_back(listener);
}

void WindowExtManager::removeListener(WindowExtListener *listener) {
    std::erase(_listeners, listener);
}

bool WindowExtManager::hasListener(const WindowExtListener *listener) const {
    return std::find(_listeners.begin(), _listeners.end(), listener) != _listeners.end();
}

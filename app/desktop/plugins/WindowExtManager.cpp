#include "desktop/plugins/WindowExtManager.h"

#include "desktop/plugins/HostConnection.h"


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
        const auto listeners = _listeners.snapshot();
        for (WindowExtListener *listener : listeners) {
            if (call.method == QStringLiteral("shouldTerminate"))
                listener->onShouldTerminate();
            else if (call.method == QStringLiteral("taskbarCreated"))
                listener->onTaskbarCreated();
        }
    });
}

// The channel takes its handler with it; the messenger is not touched (it may be gone at exit).
WindowExtManager::~WindowExtManager() = default;

void WindowExtManager::addListener(WindowExtListener *listener) {
    _listeners.add(listener);
}

void WindowExtManager::removeListener(WindowExtListener *listener) {
    _listeners.remove(listener);
}

void WindowExtManager::notifyTerminating() {
    _channel->invokeMethod(QStringLiteral("terminating"));
}

bool WindowExtManager::hasListener(const WindowExtListener *listener) const {
    return _listeners.contains(listener);
}

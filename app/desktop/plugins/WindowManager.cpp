#include "desktop/plugins/WindowManager.h"

#include "desktop/plugins/HostConnection.h"

#include <map>

namespace {

std::unique_ptr<WindowManager> &slot() {
    static std::unique_ptr<WindowManager> manager;
    return manager;
}

using Handler = void (WindowListener::*)();

const std::map<QString, Handler> &handlers() {
    static const std::map<QString, Handler> table{
        {QStringLiteral("close"), &WindowListener::onWindowClose},
        {QStringLiteral("focus"), &WindowListener::onWindowFocus},
        {QStringLiteral("blur"), &WindowListener::onWindowBlur},
        {QStringLiteral("maximize"), &WindowListener::onWindowMaximize},
        {QStringLiteral("unmaximize"), &WindowListener::onWindowUnmaximize},
        {QStringLiteral("minimize"), &WindowListener::onWindowMinimize},
        {QStringLiteral("restore"), &WindowListener::onWindowRestore},
        {QStringLiteral("resize"), &WindowListener::onWindowResize},
        {QStringLiteral("resized"), &WindowListener::onWindowResized},
        {QStringLiteral("move"), &WindowListener::onWindowMove},
        {QStringLiteral("moved"), &WindowListener::onWindowMoved},
        {QStringLiteral("enter-full-screen"), &WindowListener::onWindowEnterFullScreen},
        {QStringLiteral("leave-full-screen"), &WindowListener::onWindowLeaveFullScreen},
    };
    return table;
}

} // namespace

WindowManager &WindowManager::instance() {
    auto &manager = slot();
    if (!manager)
        manager.reset(new WindowManager());
    return *manager;
}

void WindowManager::resetForTests() {
    slot().reset(new WindowManager());
}

WindowManager::WindowManager()
    : _channel(std::make_unique<embed::MethodChannel>(HostConnection::messenger(), QString::fromLatin1(kChannel))) {
    _channel->setMethodCallHandler([this](const embed::MethodCall &call, embed::MethodResult result) {
        result.success();
        if (call.method == QStringLiteral("onEvent"))
            dispatch(call.arguments[QStringLiteral("eventName")].toString());
    });
}

// The channel takes its handler with it; the messenger is not touched (it may be gone at exit).
WindowManager::~WindowManager() = default;

void WindowManager::dispatch(const QString &eventName) {
    const auto it = handlers().find(eventName);
    if (it == handlers().end())
        return;
    const auto listeners = _listeners.snapshot();
    for (WindowListener *listener : listeners)
        (listener->*(it->second))();
}

QCoro::Task<embed::Value> WindowManager::call(QString method, embed::Value arguments) {
    return _channel->invoke(std::move(method), std::move(arguments));
}

// Arguments of awaited calls are named locals: GCC 12 miscompiles temporaries inside co_await expressions.
QCoro::Task<void> WindowManager::show() {
    QString method = QStringLiteral("show");
    embed::Value arguments;
    co_await call(std::move(method), std::move(arguments));
}

QCoro::Task<void> WindowManager::hide() {
    QString method = QStringLiteral("hide");
    embed::Value arguments;
    co_await call(std::move(method), std::move(arguments));
}

QCoro::Task<void> WindowManager::focus() {
    QString method = QStringLiteral("focus");
    embed::Value arguments;
    co_await call(std::move(method), std::move(arguments));
}

QCoro::Task<void> WindowManager::minimize() {
    QString method = QStringLiteral("minimize");
    embed::Value arguments;
    co_await call(std::move(method), std::move(arguments));
}

QCoro::Task<void> WindowManager::restore() {
    QString method = QStringLiteral("restore");
    embed::Value arguments;
    co_await call(std::move(method), std::move(arguments));
}

QCoro::Task<bool> WindowManager::isMinimized() {
    QString method = QStringLiteral("isMinimized");
    embed::Value arguments;
    const embed::Value answer = co_await call(std::move(method), std::move(arguments));
    co_return answer.is<bool>() && answer.get<bool>();
}

void WindowManager::addListener(WindowListener *listener) {
    _listeners.add(listener);
}

void WindowManager::removeListener(WindowListener *listener) {
    _listeners.remove(listener);
}

bool WindowManager::hasListener(const WindowListener *listener) const {
    return _listeners.contains(listener);
}

#include "desktop/plugins/TrayManager.h"

#include "desktop/plugins/HostConnection.h"

#include <algorithm>


namespace {
std::unique_ptr<TrayManager> &slot() {
    static std::unique_ptr<TrayManager> manager;
    return manager;
}
} // namespace

TrayManager &TrayManager::instance() {
    auto &manager = slot();
    if (!manager)
        manager.reset(new TrayManager());
    return *manager;
}

void TrayManager::resetForTests() {
    slot().reset(new TrayManager());
}

TrayManager::TrayManager()
    : _channel(std::make_unique<embed::MethodChannel>(HostConnection::messenger(), QString::fromLatin1(kChannel))) {
    _channel->setMethodCallHandler([this](const embed::MethodCall &call, embed::MethodResult result) {
        result.success();
        handle(call);
    });
}

// The channel takes its handler with it; the messenger is not touched (it may be gone at exit).
TrayManager::~TrayManager() = default;

void TrayManager::handle(const embed::MethodCall &call) {
    const auto listeners = _listeners.snapshot();
    if (call.method == QStringLiteral("onTrayMenuItemClick")) {
        const auto id = call.arguments[QStringLiteral("id")].toInteger();
        const auto item = std::find_if(_menu.begin(), _menu.end(), [&](const TrayMenuItem &m) { return id && m.id == *id; });
        if (item == _menu.end())
            return;
        const TrayMenuItem clicked = *item;
        for (TrayListener *listener : listeners)
            listener->onTrayMenuItemClick(clicked);
        return;
    }
    for (TrayListener *listener : listeners) {
        if (call.method == QStringLiteral("onTrayIconMouseDown"))
            listener->onTrayIconMouseDown();
        else if (call.method == QStringLiteral("onTrayIconMouseUp"))
            listener->onTrayIconMouseUp();
        else if (call.method == QStringLiteral("onTrayIconRightMouseDown"))
            listener->onTrayIconRightMouseDown();
        else if (call.method == QStringLiteral("onTrayIconRightMouseUp"))
            listener->onTrayIconRightMouseUp();
    }
}

QCoro::Task<void> TrayManager::setIcon(QString iconPath, bool isTemplate, QString iconPosition) {
    // Arguments of awaited calls are named locals: GCC 12 miscompiles temporaries (braced lists
    // above all) inside co_await expressions.
    embed::ValueMap arguments{{"iconPath", iconPath}, {"isTemplate", isTemplate}, {"iconPosition", iconPosition}};
    QString method = QStringLiteral("setIcon");
    co_await _channel->invoke(std::move(method), std::move(arguments));
}

QCoro::Task<void> TrayManager::setToolTip(QString toolTip) {
    embed::ValueMap arguments{{"toolTip", toolTip}};
    QString method = QStringLiteral("setToolTip");
    co_await _channel->invoke(std::move(method), std::move(arguments));
}

QCoro::Task<void> TrayManager::setContextMenu(std::vector<TrayMenuItem> items) {
    embed::ValueList encoded;
    for (TrayMenuItem &item : items) {
        item.id = _nextId++;
        const bool separator = item.type == TrayMenuItem::Type::separator;
        encoded.push_back(embed::ValueMap{
            {"id", item.id},
            {"type", separator ? "separator" : "normal"},
            {"key", separator ? embed::Value() : embed::Value(item.key)},
            {"label", separator ? embed::Value() : embed::Value(item.label)},
        });
    }
    _menu = items;
    embed::ValueMap arguments{{"menu", embed::ValueMap{{"items", encoded}}}};
    QString method = QStringLiteral("setContextMenu");
    co_await _channel->invoke(std::move(method), std::move(arguments));
}

QCoro::Task<void> TrayManager::popUpContextMenu() {
    QString method = QStringLiteral("popUpContextMenu");
    embed::Value arguments;
    co_await _channel->invoke(std::move(method), std::move(arguments));
}

void TrayManager::addListener(TrayListener *listener) {
    _listeners.add(listener);
}

void TrayManager::removeListener(TrayListener *listener) {
    _listeners.remove(listener);
}

bool TrayManager::hasListener(const TrayListener *listener) const {
    return _listeners.contains(listener);
}

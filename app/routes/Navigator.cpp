#include "routes/Navigator.h"

#include "foundation/AppLogger.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"

#include <QStackedWidget>
#include <QWidget>

namespace {
Navigator *g_current = nullptr;
}

Navigator::Navigator(QStackedWidget *stack, QObject *parent) : QObject(parent), _stack(stack) {
    g_current = this;
}

Navigator::~Navigator() {
    while (!_routes.empty()) {
        Route route = std::move(_routes.back());
        _routes.pop_back();
        leave(std::move(route));
    }
    if (g_current == this)
        g_current = nullptr;
}

Navigator *Navigator::current() {
    return g_current;
}

QWidget *Navigator::enter(quint64 id, const QString &name) {
    auto &container = DependencyContainer::instance();
    const quint64 previous = container.currentRoute();
    container.setCurrentRoute(id);
    QWidget *view = AppPages::find(name) ? AppPages::build(name) : nullptr;
    if (!view) {
        container.routeLeft(id);
        container.setCurrentRoute(previous);
        AppLogger::getInstance().error(QStringLiteral("无法打开路由: ") + name);
        return nullptr;
    }
    return view;
}

void Navigator::leave(Route route) {
    if (route.view) {
        if (_stack)
            _stack->removeWidget(route.view);
        route.view->hide();
        // Later, not now: the call may come from a click inside that very view.
        route.view->deleteLater();
    }
    DependencyContainer::instance().routeLeft(route.id);
}

void Navigator::showTop() {
    if (_routes.empty())
        return;
    DependencyContainer::instance().setCurrentRoute(_routes.back().id);
    if (_stack && _routes.back().view)
        _stack->setCurrentWidget(_routes.back().view);
    Q_EMIT routeChanged(_routes.back().name);
}

bool Navigator::push(const QString &name) {
    const quint64 id = _nextId++;
    QWidget *view = enter(id, name);
    if (!view)
        return false;
    if (_stack)
        _stack->addWidget(view);
    _routes.push_back({id, name, view});
    showTop();
    return true;
}

bool Navigator::pop() {
    if (_routes.size() < 2)
        return false;
    Route top = std::move(_routes.back());
    _routes.pop_back();
    showTop();
    leave(std::move(top));
    return true;
}

bool Navigator::replace(const QString &name) {
    if (_routes.empty())
        return push(name);
    if (!AppPages::find(name)) {
        AppLogger::getInstance().error(QStringLiteral("无法打开路由: ") + name);
        return false;
    }
    // The old route leaves before the new one's binding runs, so a page that replaces itself
    // gets fresh controllers instead of ones closed under it.
    Route old = std::move(_routes.back());
    _routes.pop_back();
    leave(std::move(old));
    return push(name);
}

bool Navigator::replaceAll(const QString &name) {
    if (!AppPages::find(name)) {
        AppLogger::getInstance().error(QStringLiteral("无法打开路由: ") + name);
        return false;
    }
    if (_beforeReplaceAll)
        _beforeReplaceAll();
    while (!_routes.empty()) {
        Route old = std::move(_routes.back());
        _routes.pop_back();
        leave(std::move(old));
    }
    DependencyContainer::instance().setCurrentRoute(0);
    return push(name);
}

QString Navigator::currentRoute() const {
    return _routes.empty() ? QString() : _routes.back().name;
}

QStringList Navigator::routes() const {
    QStringList names;
    for (const auto &route : _routes)
        names << route.name;
    return names;
}

QWidget *Navigator::currentView() const {
    return _routes.empty() ? nullptr : _routes.back().view.data();
}

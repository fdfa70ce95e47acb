#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QStackedWidget;
class QWidget;

// The page stack of the window, over a QStackedWidget. Entering a route makes it the container's
// current route, runs its binding and builds its view; a route that leaves has its view deleted
// and then the container closes the controllers it owns.
//
// Controllers navigate without a widget: Navigator::current()->replaceAll("/home").
// An unknown route is logged and refused (the call answers false, nothing changes).
// push() and pop() leave open dialogs alone; replaceAll() first closes every dialog without
// running any action (their openers get no value).
class Navigator : public QObject {
    Q_OBJECT
public:
    explicit Navigator(QStackedWidget *stack, QObject *parent = nullptr);
    ~Navigator() override;

    // The shell's navigator, nullptr while there is no shell.
    static Navigator *current();

    bool push(const QString &name);
    // Leaves the top route; refused (false) when only one route is left.
    bool pop();
    // Replaces the top route (the one below stays).
    bool replace(const QString &name);
    // Closes every route and opens name alone.
    bool replaceAll(const QString &name);

    QString currentRoute() const;
    // Bottom to top.
    QStringList routes() const;
    QWidget *currentView() const;

    // What replaceAll() runs first; the shell closes its dialogs here.
    void setBeforeReplaceAll(std::function<void()> hook) { _beforeReplaceAll = std::move(hook); }

Q_SIGNALS:
    void routeChanged(const QString &name);

private:
    struct Route {
        quint64 id;
        QString name;
        QPointer<QWidget> view;
    };

    // Binding and view of name as route id; nullptr when unknown.
    QWidget *enter(quint64 id, const QString &name);
    void leave(Route route);
    void showTop();

    QPointer<QStackedWidget> _stack;
    std::vector<Route> _routes;
    quint64 _nextId = 1;
    std::function<void()> _beforeReplaceAll;
};

#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QWidget;

// One entry of the route table: a name, the binding that registers the page's controllers in
// the DependencyContainer, and the factory of the page's view (called right after the binding,
// so the view can find() its controller).
struct AppPage {
    // "/login"; a child of "/home" is named "/dashboard" and has parent "/home".
    QString name;
    std::function<void()> binding;
    std::function<QWidget *()> view;
    // Empty for a top-level route.
    QString parent;

    static AppPage route(QString name, std::function<void()> binding, std::function<QWidget *()> view) {
        return {std::move(name), std::move(binding), std::move(view), QString()};
    }
    static AppPage child(QString parent, QString name, std::function<void()> binding, std::function<QWidget *()> view) {
        return {std::move(name), std::move(binding), std::move(view), std::move(parent)};
    }

    // "/home/dashboard" for a child, the name itself otherwise.
    QString fullName() const { return parent.isEmpty() ? name : parent + name; }
};

// The route table. Each page adds its own entry from its own source file, so no page edits a
// shared list:
//
//     // app/modules/auth/views/LoginView.cpp (or the page's binding file)
//     static const AppPages::Registration kLoginRoute{AppPage::route(
//         QStringLiteral("/login"), [] { AuthBinding::dependencies(); }, [] { return new LoginView; })};
//
//     // a child of "/home": the home view builds it with AppPages::build("/home/dashboard")
//     static const AppPages::Registration kDashboardRoute{AppPage::child(
//         QStringLiteral("/home"), QStringLiteral("/dashboard"), binding, view)};
//
// Registrations run while libApp.so loads, before the entry point; tests may add() and remove()
// their own pages.
class AppPages {
public:
    static const QString initial; // "/welcome"

    // A later registration of the same full name replaces the earlier one.
    static void add(AppPage page);
    static void remove(const QString &fullName);

    // The entry of a full name ("/login", "/home/dashboard"), or nullptr.
    static const AppPage *find(const QString &fullName);
    // The children of a route ("/home"), in the order they were added.
    static std::vector<const AppPage *> children(const QString &parent);
    static QStringList names();

    // Runs the page's binding and builds its view (nullptr for an unknown name, logged). The
    // navigator builds routes this way; a page that holds child routes (home's tabs) builds
    // its children with it.
    static QWidget *build(const QString &fullName);

    struct Registration {
        explicit Registration(AppPage page) { add(std::move(page)); }
    };

private:
    static std::vector<AppPage> &table();
};

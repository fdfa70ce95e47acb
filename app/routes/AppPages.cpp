#include "routes/AppPages.h"

#include "foundation/AppLogger.h"

#include <QWidget>

#include <algorithm>

const QString AppPages::initial = QStringLiteral("/welcome");

std::vector<AppPage> &AppPages::table() {
    static std::vector<AppPage> pages;
    return pages;
}

void AppPages::add(AppPage page) {
    auto &pages = table();
    const QString fullName = page.fullName();
    const auto existing = std::find_if(pages.begin(), pages.end(), [&](const AppPage &p) { return p.fullName() == fullName; });
    if (existing != pages.end())
        *existing = std::move(page);
    else
        pages.push_back(std::move(page));
}

void AppPages::remove(const QString &fullName) {
    auto &pages = table();
    pages.erase(std::remove_if(pages.begin(), pages.end(), [&](const AppPage &p) { return p.fullName() == fullName; }),
                pages.end());
}

const AppPage *AppPages::find(const QString &fullName) {
    for (const auto &page : table()) {
        if (page.fullName() == fullName)
            return &page;
    }
    return nullptr;
}

std::vector<const AppPage *> AppPages::children(const QString &parent) {
    std::vector<const AppPage *> found;
    for (const auto &page : table()) {
        if (page.parent == parent)
            found.push_back(&page);
    }
    return found;
}

QStringList AppPages::names() {
    QStringList names;
    for (const auto &page : table())
        names << page.fullName();
    return names;
}

QWidget *AppPages::build(const QString &fullName) {
    const AppPage *page = find(fullName);
    if (!page || !page->view) {
        AppLogger::getInstance().error(QStringLiteral("未知路由: ") + fullName);
        return nullptr;
    }
    // Copies: a binding may register further pages and move the table under our feet.
    const auto binding = page->binding;
    const auto view = page->view;
    if (binding)
        binding();
    return view();
}

#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class HomeController;
class HomeNavigationItem;
class QLabel;
class QToolButton;

// The shell the user works in after signing in: a title bar on the primary colour with the
// refresh button, the page of the current tab, and the bottom navigation bar. Each change of
// tab destroys the page that is left and builds the new one from the "/home" children of the
// route table (a tab whose page is not registered stays empty).
class HomeView : public QWidget {
    Q_OBJECT
public:
    explicit HomeView(QWidget *parent = nullptr);
    ~HomeView() override;

    // The full route names of the tabs, by index.
    static const QStringList &tabRoutes();

    QWidget *currentPage() const { return _page; }
    QLabel *titleLabel() const { return _title; }
    QToolButton *refreshButton() const { return _refresh; }
    const std::vector<HomeNavigationItem *> &navigationItems() const { return _items; }

private:
    void showIndex(int index);

    std::shared_ptr<HomeController> _controller;
    QLabel *_title = nullptr;
    QToolButton *_refresh = nullptr;
    QWidget *_pageArea = nullptr;
    QPointer<QWidget> _page;
    std::vector<HomeNavigationItem *> _items;
};

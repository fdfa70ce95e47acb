#pragma once

#include "foundation/Observable.h"
#include "routes/Controller.h"

#include <QString>

// The home shell's state: which of its three tabs shows (0 dashboard, 1 connections, 2 settings).
// The tabs are swapped inside the one route; nothing is navigated.
class HomeController : public Controller {
    Q_OBJECT
public:
    using Controller::Controller;

    Observable<int> currentIndex{0};

    // No bounds check: any other index shows the dashboard under the product's name.
    void changePage(int index) { currentIndex.set(index); }
    // "首页", "日志" (the connections tab), "设置", else "Pelko".
    QString getTitle() const;
    // The dashboard's refresh, when a dashboard controller is registered; otherwise nothing.
    void refreshProxy();
};

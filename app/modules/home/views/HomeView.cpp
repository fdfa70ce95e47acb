#include "modules/home/views/HomeView.h"

#include "modules/home/controllers/HomeController.h"
#include "modules/home/views/HomeNavigationItem.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"
#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"
#include "widgets/DraggableScaffold.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int kTitleBarHeight = 60;
constexpr int kTitleBarMargin = 16;
constexpr int kTitleSize = 20;
constexpr int kRefreshIconSize = 24;

struct Tab {
    char32_t icon;
    const char *label;
};
const Tab kTabs[] = {{0xe318, "首页"}, {0xf062c, "日志"}, {0xe57f, "设置"}};

// The tab's page sits on the theme's page background, while the shell around it shows the
// primary colour.
class PageArea : public QWidget {
public:
    explicit PageArea(QWidget *parent) : QWidget(parent) {
        AppTheme::darkMode().subscribe(this, [this] { update(); });
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter(this).fillRect(rect(), AppTheme::colors().pageBackground);
    }
};

// The bottom navigation bar: the card colour of the theme, items spread evenly.
class NavigationBar : public QWidget {
public:
    explicit NavigationBar(QWidget *parent = nullptr) : QWidget(parent) {
        setFixedHeight(56);
        AppTheme::darkMode().subscribe(this, [this] { update(); });
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.fillRect(rect(), AppTheme::colors().card);
        painter.fillRect(QRect(0, 0, width(), 1), AppTheme::colors().divider);
    }
};

} // namespace

const QStringList &HomeView::tabRoutes() {
    static const QStringList routes = {QStringLiteral("/home/dashboard"), QStringLiteral("/home/connections"),
                                       QStringLiteral("/home/settings")};
    return routes;
}

HomeView::HomeView(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("homeView"));
    _controller = DependencyContainer::instance().find<HomeController>();

    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *titleBar = new QWidget(body);
    titleBar->setObjectName(QStringLiteral("homeTitleBar"));
    titleBar->setFixedHeight(kTitleBarHeight);
    auto *titleRow = new QHBoxLayout(titleBar);
    titleRow->setContentsMargins(kTitleBarMargin, 0, kTitleBarMargin, 0);
    _title = new QLabel(titleBar);
    _title->setObjectName(QStringLiteral("homeTitle"));
    _title->setAlignment(Qt::AlignCenter);
    _title->setFont(AppTheme::font(kTitleSize, QFont::Medium));
    _title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(AppTheme::css(AppTheme::appBarForeground)));
    titleRow->addWidget(_title, 1);
    _refresh = new QToolButton(titleBar);
    _refresh->setObjectName(QStringLiteral("homeRefresh"));
    _refresh->setAccessibleName(QStringLiteral("刷新"));
    _refresh->setAutoRaise(true);
    _refresh->setCursor(Qt::PointingHandCursor);
    _refresh->setIcon(MaterialIcon::icon(0xe514, kRefreshIconSize, AppTheme::appBarForeground));
    _refresh->setIconSize(QSize(kRefreshIconSize, kRefreshIconSize));
    _refresh->setFixedSize(40, 40);
    _refresh->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    titleRow->addWidget(_refresh);
    column->addWidget(titleBar);

    _pageArea = new PageArea(body);
    _pageArea->setObjectName(QStringLiteral("homePageArea"));
    auto *pageLayout = new QVBoxLayout(_pageArea);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);
    column->addWidget(_pageArea, 1);

    auto *bar = new NavigationBar;
    bar->setObjectName(QStringLiteral("homeNavigationBar"));
    auto *items = new QHBoxLayout(bar);
    items->setContentsMargins(0, 0, 0, 0);
    items->setSpacing(0);
    for (int index = 0; index < static_cast<int>(std::size(kTabs)); ++index) {
        auto *item = new HomeNavigationItem(kTabs[index].icon, QString::fromUtf8(kTabs[index].label), bar);
        connect(item, &QAbstractButton::clicked, this, [this, index] { _controller->changePage(index); });
        items->addWidget(item);
        _items.push_back(item);
    }

    auto *scaffold = new DraggableScaffold(body, AppTheme::appBarBlue, bar, this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scaffold);

    QPointer<HomeController> controller = _controller.get();
    connect(_refresh, &QToolButton::clicked, this, [controller] {
        if (controller)
            controller->refreshProxy();
    });
    _controller->currentIndex.subscribe(this, [this] { showIndex(_controller->currentIndex()); });
    showIndex(_controller->currentIndex());
}

HomeView::~HomeView() = default;

void HomeView::showIndex(int index) {
    _title->setText(_controller->getTitle());
    for (int i = 0; i < static_cast<int>(_items.size()); ++i)
        _items[i]->setCurrent(i == index);

    if (_page) {
        _pageArea->layout()->removeWidget(_page);
        _page->hide();
        // The page may be inside one of its own handlers when the tab changes.
        _page->deleteLater();
    }
    const QString &route = (index >= 0 && index < tabRoutes().size()) ? tabRoutes().at(index) : tabRoutes().first();
    QWidget *page = AppPages::find(route) ? AppPages::build(route) : nullptr;
    if (!page)
        return;
    _page = page;
    page->setParent(_pageArea);
    _pageArea->layout()->addWidget(page);
    page->show();
}

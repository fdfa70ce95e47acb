#include "modules/dashboard/bindings/DashboardBinding.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/home/controllers/HomeController.h"
#include "modules/home/views/HomeNavigationItem.h"
#include "modules/home/views/HomeView.h"
#include "modules/settings/controllers/SettingsController.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"
#include "routes/Navigator.h"
#include "settings/AppConfigManager.h"
#include "support/EventWait.h"
#include "support/ShellFixture.h"

#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

// Stand-ins for the three tab pages: each shows its name and remembers the dashboard controller
// it found, as the real pages do when they are built.
class HomeViewTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        const QStringList names = {QStringLiteral("/dashboard"), QStringLiteral("/connections"), QStringLiteral("/settings")};
        for (const QString &route : HomeView::tabRoutes())
            if (const AppPage *page = AppPages::find(route))
                realPages.push_back(*page);
        for (const QString &name : names) {
            AppPages::add(AppPage::child(QStringLiteral("/home"), name, {}, [this, name] {
                auto *page = new QLabel(name);
                page->setObjectName(QStringLiteral("tabPage"));
                page->setAlignment(Qt::AlignCenter);
                if (name == QStringLiteral("/dashboard"))
                    dashboardsFound.push_back(DependencyContainer::instance().find<DashboardController>().get());
                return page;
            }));
        }
    }
    void TearDown() override {
        ShellFixture::TearDown();
        for (const QString &route : HomeView::tabRoutes())
            AppPages::remove(route);
        for (const AppPage &page : realPages)
            AppPages::add(page);
    }

    HomeView *home() const { return qobject_cast<HomeView *>(navigator().currentView()); }
    std::shared_ptr<HomeController> controller() { return DependencyContainer::instance().find<HomeController>(); }
    QString pageText() const {
        auto *label = qobject_cast<QLabel *>(home()->currentPage());
        return label ? label->text() : QString();
    }
    int highlighted() const {
        int found = -1;
        const auto &items = home()->navigationItems();
        for (int i = 0; i < static_cast<int>(items.size()); ++i)
            if (items[i]->isCurrent())
                found = i;
        return found;
    }

    std::vector<DashboardController *> dashboardsFound;
    std::vector<AppPage> realPages;
};

// The shell around the pages the client registers, as the user first sees it after signing in.
class HomeShellTest : public ShellFixture {};

TEST_F(HomeShellTest, TheShellAroundTheRealDashboard) {
    startShell(QStringLiteral("/home"), &DashboardBinding::dependencies);
    auto *home = qobject_cast<HomeView *>(navigator().currentView());
    ASSERT_NE(home, nullptr);
    ASSERT_NE(home->currentPage(), nullptr) << "the dashboard page is registered";
    EXPECT_EQ(home->titleLabel()->text(), QStringLiteral("首页"));
    saveScreenshot(rootView(), QStringLiteral("home_shell"));
}

TEST_F(HomeShellTest, TheSettingsTabIsTheRealSettingsPage) {
    ASSERT_TRUE(finishTask(AppConfigManager::getInstance().initialize(), 10000, 2, [this] { clock().advance(200); }));
    startShell(QStringLiteral("/home"), &DashboardBinding::dependencies);
    auto *home = qobject_cast<HomeView *>(navigator().currentView());
    ASSERT_NE(home, nullptr);
    // The clock stays still: the dashboard's start-up load, scheduled on it, is not this test's.
    ASSERT_TRUE(clickButton(QStringLiteral("设置")));
    EXPECT_EQ(home->titleLabel()->text(), QStringLiteral("设置"));
    ASSERT_NE(home->currentPage(), nullptr);
    EXPECT_EQ(home->currentPage()->objectName(), QStringLiteral("settingsView"));
    EXPECT_TRUE(DependencyContainer::instance().isRegistered<SettingsController>());
    EXPECT_NE(findButton(QStringLiteral("退出登录")), nullptr);
    EXPECT_NE(findButton(QStringLiteral("安装")), nullptr);
    saveScreenshot(rootView(), QStringLiteral("home_real_settings_tab"));
}

TEST_F(HomeViewTest, EachTabShowsItsPageUnderItsTitle) {
    startShell(QStringLiteral("/home"), &DashboardBinding::dependencies);
    ASSERT_NE(home(), nullptr);
    saveScreenshot(rootView(), QStringLiteral("home_dashboard_tab"));
    struct Case {
        int index;
        QString title;
        QString page;
        int highlighted;
    };
    const std::vector<Case> cases = {
        {0, QStringLiteral("首页"), QStringLiteral("/dashboard"), 0},
        {1, QStringLiteral("日志"), QStringLiteral("/connections"), 1},
        {2, QStringLiteral("设置"), QStringLiteral("/settings"), 2},
        {3, QStringLiteral("Pelko"), QStringLiteral("/dashboard"), -1},
        {-1, QStringLiteral("Pelko"), QStringLiteral("/dashboard"), -1},
    };
    for (const Case &row : cases) {
        controller()->changePage(row.index);
        settle();
        EXPECT_EQ(home()->titleLabel()->text(), row.title) << row.index;
        EXPECT_EQ(controller()->getTitle(), row.title) << row.index;
        EXPECT_EQ(pageText(), row.page) << row.index;
        EXPECT_EQ(highlighted(), row.highlighted) << row.index;
    }
    EXPECT_EQ(home()->findChildren<QLabel *>(QStringLiteral("tabPage")).size(), 1) << "the pages left are gone";
}

TEST_F(HomeViewTest, TappingATabRebuildsItsPageOnTheSameController) {
    startShell(QStringLiteral("/home"), &DashboardBinding::dependencies);
    QPointer<QWidget> first = home()->currentPage();
    ASSERT_TRUE(clickButton(QStringLiteral("日志")));
    EXPECT_EQ(controller()->currentIndex(), 1);
    EXPECT_EQ(pageText(), QStringLiteral("/connections"));
    EXPECT_TRUE(first.isNull()) << "the dashboard page was destroyed";
    saveScreenshot(rootView(), QStringLiteral("home_connections_tab"));
    ASSERT_TRUE(clickButton(QStringLiteral("首页")));
    EXPECT_EQ(pageText(), QStringLiteral("/dashboard"));
    ASSERT_EQ(dashboardsFound.size(), 2u);
    EXPECT_EQ(dashboardsFound[0], dashboardsFound[1]);
    ASSERT_TRUE(clickButton(QStringLiteral("设置")));
    saveScreenshot(rootView(), QStringLiteral("home_settings_tab"));
}

TEST_F(HomeViewTest, TheRefreshButtonAddsOneLogLineAndOneSnackbar) {
    startShell(QStringLiteral("/home"), &DashboardBinding::dependencies);
    auto dashboard = DependencyContainer::instance().find<DashboardController>();
    const QStringList before = dashboard->logs();
    const auto snackbarsBefore = snackbars().size();
    QTest::mouseClick(home()->refreshButton(), Qt::LeftButton);
    settle();
    ASSERT_EQ(dashboard->logs().size(), before.size() + 1);
    EXPECT_TRUE(dashboard->logs().last().endsWith(QStringLiteral("] 刷新代理状态")));
    ASSERT_EQ(snackbars().size(), snackbarsBefore + 1);
    EXPECT_EQ(lastSnackbar()->title, QStringLiteral("刷新"));
    EXPECT_EQ(lastSnackbar()->message, QStringLiteral("代理状态已刷新"));
    EXPECT_FALSE(dashboard->isProxyRunning());
    EXPECT_EQ(openDialogs(), 0);
    saveScreenshot(rootView(), QStringLiteral("home_refresh_snackbar"));
}

TEST_F(HomeViewTest, WithoutADashboardControllerTheRefreshDoesNothing) {
    AppPages::remove(QStringLiteral("/home/dashboard"));
    startShell(QStringLiteral("/home"));
    DependencyContainer::instance().remove<DashboardController>();
    controller()->refreshProxy();
    settle();
    EXPECT_FALSE(DependencyContainer::instance().isRegistered<DashboardController>());
    EXPECT_TRUE(snackbars().empty());
    EXPECT_EQ(home()->currentPage(), nullptr) << "an unregistered tab page leaves the area empty";
}

TEST_F(HomeViewTest, DarkThemeKeepsTheBlueShellAroundTheDarkPage) {
    startShell(QStringLiteral("/home"), &DashboardBinding::dependencies);
    setDark(true);
    saveScreenshot(rootView(), QStringLiteral("home_dark"));
    const QImage shot = rootView()->grab().toImage();
    EXPECT_EQ(shot.pixelColor(5, 5), QColor(0x21, 0x96, 0xF3));
    EXPECT_EQ(shot.pixelColor(5, 200), QColor(0x21, 0x21, 0x21));
}

} // namespace

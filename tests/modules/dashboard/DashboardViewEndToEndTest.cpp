#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/dashboard/views/DashboardView.h"
#include "modules/dashboard/widgets/PowerButton.h"
#include "modules/dashboard/widgets/ServiceStatusWidget.h"
#include "modules/dashboard/widgets/TrafficMonitor.h"
#include "modules/dashboard/widgets/WrappedText.h"
#include "routes/DependencyContainer.h"
#include "support/DashboardFixture.h"
#include "support/Screenshot.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

// The page over the controller against the stand-in core and service, driven by its power button.
class DashboardViewEndToEndTest : public DashboardFixture {
protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        // The fixture owns the controller; the page finds it in the container.
        DependencyContainer::instance().clear();
        DependencyContainer::instance().put(std::shared_ptr<DashboardController>(dashboard.get(), [](DashboardController *) {}),
                                            DependencyContainer::Lifetime::permanent);
        view = std::make_unique<DashboardView>();
        view->resize(500, 804);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    void TearDown() override {
        view.reset();
        DependencyContainer::instance().clear();
        DashboardFixture::TearDown();
    }

    void clickPower() {
        QTest::mouseClick(view->powerButton(), Qt::LeftButton, {}, view->powerButton()->rect().center());
    }

    std::unique_ptr<DashboardView> view;
};

TEST_F(DashboardViewEndToEndTest, StartAndStopFromThePowerButton) {
    serveMixedPort(true);
    bootCore();
    dashboard->onInit();
    ASSERT_TRUE(driveUntil([&] { return !dashboard->isInitializing(); })) << logMessages().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(view->loadingLayout()->isVisible());
    EXPECT_EQ(view->emailText()->text(), kEmail);
    // The stand-in's account: 51 MB used of 100 GB, expiring at the end of 2026.
    EXPECT_EQ(view->usageText()->text(), QStringLiteral("用户流量: 51.00 MB / 100.00 GB (0.0%)"));
    EXPECT_EQ(view->expiryText()->text(), QStringLiteral("到期时间: 2026-12-31 23:59:59"));
    EXPECT_EQ(view->powerButton()->label(), QStringLiteral("点击加速"));

    clickPower();
    ASSERT_TRUE(driveUntil([&] { return dashboard->isProxyRunning() && !dashboard->serviceStatusText().isEmpty(); }))
        << logMessages().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(view->runningBlock()->isVisible());
    EXPECT_EQ(view->powerButton()->label(), QStringLiteral("点击停止"));
    EXPECT_EQ(view->statusLine()->text(), QStringLiteral("代理服务已启动"));
    EXPECT_EQ(view->statusPill()->inputs().statusText, QStringLiteral("连接成功 - 服务运行正常"));
    EXPECT_EQ(view->statusPill()->inputs().connectionInfo, QStringLiteral("连接正常"));
    EXPECT_EQ(view->trafficMonitor()->uploadSpeedValue()->text(), dashboard->uploadSpeed());
    EXPECT_EQ(view->trafficMonitor()->totalDownloadValue()->text(), dashboard->totalDownload());
    saveScreenshot(view.get(), QStringLiteral("dashboard-e2e-running"));

    clickPower();
    ASSERT_TRUE(driveUntil([&] { return dashboard->proxyStatusText() == QStringLiteral("已停止"); }))
        << logMessages().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(view->runningBlock()->isVisible());
    EXPECT_EQ(view->powerButton()->label(), QStringLiteral("正在停止..."));
    clock.advance(dashboard->timings().stopSettle);
    EXPECT_EQ(view->powerButton()->label(), QStringLiteral("点击加速"));
    EXPECT_EQ(view->statusPill()->inputs().statusText, QStringLiteral("检查服务状态中..."));
    saveScreenshot(view.get(), QStringLiteral("dashboard-e2e-stopped"));
}

// A bad account answer beside a healthy core: the card says the account could not be loaded
// where its figures would be, and a refresh that works fills them in.
TEST_F(DashboardViewEndToEndTest, TheCardSaysWhenTheAccountCouldNotBeLoaded) {
    service.setRecord(QStringLiteral("userinfo"), nlohmann::ordered_json{{"account", 5}, {"expired_at", "2026-12-31"}});
    bootCore();
    dashboard->onInit();
    ASSERT_TRUE(driveUntil([&] { return !dashboard->isInitializing() && !dashboard->serviceStatusText().isEmpty(); }))
        << logMessages().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(view->emailText()->text(), kEmail);
    EXPECT_TRUE(view->emailText()->isVisible());
    EXPECT_EQ(view->expiryText()->text(), QStringLiteral("获取用户信息失败，请重试"));
    EXPECT_FALSE(view->usageText()->isVisible());
    saveScreenshot(view.get(), QStringLiteral("dashboard-e2e-account-unavailable"));

    service.setRecord(QStringLiteral("userinfo"), nlohmann::ordered_json{{"account", "vip@example.com"},
                                                                          {"expired_at", "2026-12-31"},
                                                                          {"transfer_enable", 1024},
                                                                          {"u", 0},
                                                                          {"d", 512}});
    dashboard->refreshUserInfo();
    ASSERT_TRUE(driveUntil([&] { return !dashboard->accountUnavailable(); }))
        << logMessages().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(view->emailText()->text(), QStringLiteral("vip@example.com"));
    EXPECT_EQ(view->expiryText()->text(), QStringLiteral("到期时间: 2026-12-31"));
    EXPECT_TRUE(view->usageText()->isVisible());
    EXPECT_EQ(view->usageText()->text(), QStringLiteral("用户流量: 512 B / 1.00 KB (50.0%)"));
    saveScreenshot(view.get(), QStringLiteral("dashboard-e2e-account-refreshed"));
}

// An expiry the client cannot read says the date is unknown, as an answer without one does, where
// the line ended after "到期时间: "; the traffic beside it is shown as sent. A share far past the
// quota is shown as past 999%.
TEST_F(DashboardViewEndToEndTest, AnExpiryThatDoesNotReadIsShownAsUnknown) {
    bootCore();
    dashboard->onInit();
    ASSERT_TRUE(driveUntil([&] { return !dashboard->isInitializing() && !dashboard->serviceStatusText().isEmpty(); }))
        << logMessages().join(QLatin1Char('\n')).toStdString();
    const nlohmann::ordered_json traffic = {{"account", "vip@example.com"}, {"transfer_enable", 1024}, {"u", 0}, {"d", 512}};
    for (const char *sent : {"2026-12-31t23:59:59z", "2026-12-31 23:59:60", "2026-12-31T24:00:00", "20261231T235959Z",
                             "1798732799", "2026-12-31T12:00:00+99:99", ""}) {
        nlohmann::ordered_json answer = traffic;
        answer["expired_at"] = sent;
        service.setRecord(QStringLiteral("userinfo"), answer);
        dashboard->expireTime.set(QStringLiteral("2025-01-01"));
        dashboard->refreshUserInfo();
        ASSERT_TRUE(driveUntil([&] { return dashboard->expireTime().isEmpty(); })) << sent;
        EXPECT_EQ(view->expiryText()->text(), QStringLiteral("到期时间: 未知")) << sent;
        EXPECT_EQ(view->usageText()->text(), QStringLiteral("用户流量: 512 B / 1.00 KB (50.0%)")) << sent;
        EXPECT_FALSE(dashboard->accountUnavailable()) << sent;
    }
    saveScreenshot(view.get(), QStringLiteral("dashboard-e2e-expiry-unknown"));

    service.setRecord(QStringLiteral("userinfo"), nlohmann::ordered_json{{"account", "vip@example.com"},
                                                                          {"expired_at", "2026-12-31"},
                                                                          {"transfer_enable", 1024},
                                                                          {"u", "9223372036854775807"},
                                                                          {"d", 0}});
    dashboard->refreshUserInfo();
    ASSERT_TRUE(driveUntil([&] { return !dashboard->expireTime().isEmpty(); }));
    EXPECT_EQ(view->expiryText()->text(), QStringLiteral("到期时间: 2026-12-31"));
    EXPECT_EQ(view->usageText()->text(), QStringLiteral("用户流量: 8192.00 PB / 1.00 KB (>999%)"));
    saveScreenshot(view.get(), QStringLiteral("dashboard-e2e-usage-past-999"));

    service.setRecord(QStringLiteral("userinfo"),
                      nlohmann::ordered_json{{"account", "vip@example.com"}, {"expired_at", "2026-12-31"}});
    dashboard->refreshUserInfo();
    ASSERT_TRUE(driveUntil([&] { return dashboard->usedTraffic().isEmpty(); }));
    EXPECT_EQ(view->expiryText()->text(), QStringLiteral("到期时间: 2026-12-31"));
    EXPECT_EQ(view->usageText()->text(), QStringLiteral("用户流量: 未知"));
    saveScreenshot(view.get(), QStringLiteral("dashboard-e2e-usage-unknown"));
}

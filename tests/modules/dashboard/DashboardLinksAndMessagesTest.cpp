#include "support/DashboardControllerFixture.h"

// The dashboard's dialogs and snackbars, and the links it opens.

namespace {

using Json = nlohmann::ordered_json;

// ---- dialogs and snackbars ----

TEST_F(DashboardControllerTest, WithoutACoreTheKernelDialogOffersAManualRestartOrNothing) {
    startShell();
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return !dialogTexts().isEmpty(); })) << dump().toStdString();
    EXPECT_TRUE(dialogTexts().contains(QStringLiteral("内核未启动")));
    EXPECT_TRUE(dialogTexts().contains(QStringLiteral(
        "检测到代理内核未启动或进程意外退出。\n\n可能原因：\n• 进程被手动结束\n• 系统资源不足\n• 防火墙阻止运行\n• 应用权限不足\n\n"
        "请选择手动重启内核以恢复服务。")))
        << dialogTexts().join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("取消")));
    EXPECT_TRUE(logged(QStringLiteral("用户取消手动重启")));
    EXPECT_TRUE(dialogTexts().isEmpty());
    EXPECT_TRUE(taskIds().isEmpty());

    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return !dialogTexts().isEmpty(); })) << dump().toStdString();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("手动重启")));
    EXPECT_TRUE(logged(QStringLiteral("用户选择手动重启内核")));
    EXPECT_TRUE(logged(QStringLiteral("开始执行手动重启内核...")));
    ASSERT_FALSE(snackbarsTitled(QStringLiteral("正在重启")).empty());
    EXPECT_EQ(snackbarsTitled(QStringLiteral("正在重启")).front().options.durationMs, 3000);
    ASSERT_TRUE(driveUntil([&] { return !taskIdsWithPrefix(QStringLiteral("manual_restart_")).isEmpty(); }));
    EXPECT_TRUE(taskIdsWithPrefix(QStringLiteral("auto_restart_")).isEmpty());
}

TEST_F(DashboardControllerTest, AManualRestartThatWorksStartsTheProxyTwoSecondsLater) {
    serveMixedPort(true);
    startShell();
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return !dialogTexts().isEmpty(); })) << dump().toStdString();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("手动重启")));
    ASSERT_TRUE(driveUntil([&] { return logged(QStringLiteral("手动重启内核成功")); })) << dump().toStdString();
    const auto restarted = snackbarsTitled(QStringLiteral("重启成功"));
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(restarted[0].message, QStringLiteral("内核已重启，正在启动代理服务..."));
    EXPECT_EQ(restarted[0].options.backgroundColor, QColor(0x4C, 0xAF, 0x50));
    EXPECT_TRUE(logged(QStringLiteral("等待内核完全启动...")));
    const int prechecks = countLogged(QStringLiteral("执行启动前的进程状态预检查..."));
    const qint64 waiting = loggedAt(QStringLiteral("等待内核完全启动..."));
    ASSERT_LT(clock.monotonicMs(), waiting + c().timings().manualRestartStart - 1);
    clock.advance(waiting + c().timings().manualRestartStart - 1 - clock.monotonicMs());
    EXPECT_FALSE(logged(QStringLiteral("重新尝试启动代理服务...")));
    clock.advance(1);
    EXPECT_TRUE(logged(QStringLiteral("重新尝试启动代理服务...")));
    EXPECT_EQ(countLogged(QStringLiteral("执行启动前的进程状态预检查...")), prechecks + 1);
    ASSERT_TRUE(driveUntil([&] { return c().isProxyRunning(); })) << dump().toStdString();
}

TEST_F(DashboardControllerTest, AManualRestartThatFailsSaysWhatToTry) {
    ASSERT_TRUE(QFile::remove(PathManager::getInstance().getClashCorePath()));
    startShell();
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return !dialogTexts().isEmpty(); })) << dump().toStdString();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("手动重启")));
    ASSERT_TRUE(driveUntil([&] { return dialogTexts().contains(QStringLiteral("重启失败")); })) << dump().toStdString();
    EXPECT_TRUE(dialogTexts().contains(
        QStringLiteral("手动重启内核失败：\n重启Clash服务失败（已重试3次）: 重新启动Clash服务失败\n\n建议：\n• 检查应用权限\n• 重新启动应用\n• 联系技术支持")))
        << dialogTexts().join(QLatin1Char('|')).toStdString();
    saveScreenshot(_root.get(), QStringLiteral("dashboard_manual_restart_failed"));
}

TEST_F(DashboardControllerTest, AStartAndAStopSayWhatHappened) {
    startShell();
    service.fault(-1, QStringLiteral("/api/client/v3/authUser"), QStringLiteral("ret0"), QStringLiteral("账户已过期"));
    bootCore();
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return dialogTexts().contains(QStringLiteral("认证失败")); })) << dump().toStdString();
    EXPECT_TRUE(dialogTexts().contains(QStringLiteral("用户认证失败: 获取用户认证信息失败: 账户已过期 (错误码: -1)")))
        << dialogTexts().join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));

    service.fault(-1, QStringLiteral("/api/client/v3/authUser"), QStringLiteral("none"));
    serveMixedPort(true);
    pressStartUntilRunning();
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
    const auto started = snackbarsTitled(QStringLiteral("成功"));
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back().message, QStringLiteral("代理服务已启动"));
    EXPECT_FALSE(started.back().options.backgroundColor.has_value());
    ASSERT_FALSE(snackbarsTitled(QStringLiteral("系统代理")).empty());
    EXPECT_EQ(snackbarsTitled(QStringLiteral("系统代理")).back().message, QStringLiteral("系统代理已启用"));

    c().stopProxy();
    ASSERT_TRUE(driveUntil([&] { return c().proxyStatusText() == QStringLiteral("已停止"); })) << dump().toStdString();
    EXPECT_EQ(snackbarsTitled(QStringLiteral("成功")).back().message, QStringLiteral("代理服务已停止"));
    c().startProxy();
    ASSERT_TRUE(dialogTexts().contains(QStringLiteral("无法启动"))) << dialogTexts().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(dialogTexts().contains(QStringLiteral("代理服务正在停止中，请等待几秒后再尝试启动")));
    saveScreenshot(_root.get(), QStringLiteral("dashboard_cannot_start"));
}

TEST_F(DashboardControllerTest, APortNotYetServedIsAnOrangeStart) {
    startRunning(false);
    const auto started = snackbarsTitled(QStringLiteral("成功"));
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back().message, QStringLiteral("代理服务已启动，但网络可能需要几秒时间才能生效"));
    EXPECT_EQ(started.back().options.backgroundColor, QColor(0xFF, 0x98, 0x00));
    EXPECT_EQ(started.back().options.colorText, QColor(Qt::white));
}

// ---- links ----

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QStringList opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened << QString::fromUtf8(url.toEncoded()); }
};

TEST_F(DashboardControllerTest, LinksOpenOnlyWebPagesWithTheCredentialsEncoded) {
    UrlCatcher browser;
    for (const char *scheme : {"http", "https", "file", "javascript", "ftp"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &browser, "open");
    SysConfigModel links;
    links.user_buy = QStringLiteral("https://s.example/buy?plan=2");
    links.affurl = QString();
    links.user_ticket = QStringLiteral("http://s.example/ticket");
    links.user_tutorial = QStringLiteral("https://s.example/tutorial");
    store().setSysConfig(links);
    const QString credentials = QStringLiteral("email=user%2Bvip%40example.com&password=p%26ss%20word%3D1");

    struct Case {
        const char *name;
        std::function<void()> tap;
        QString opened; // empty: nothing opens
        QString snackbarTitle, snackbarMessage;
    };
    const std::vector<Case> cases = {
        {"recharge", [&] { c().rechargeAccount(); }, QStringLiteral("https://s.example/buy?plan=2&") + credentials, {}, {}},
        {"support", [&] { c().contactSupport(); }, QStringLiteral("http://s.example/ticket?") + credentials, {}, {}},
        {"tutorial", [&] { c().showTutorial(); }, QStringLiteral("https://s.example/tutorial"), {}, {}},
        {"referral missing", [&] { c().shareReferralLink(); }, {}, QStringLiteral("推广地址"),
         QStringLiteral("推广链接未找到，请重新登录")},
        {"a file", [&] { c().openUrl(QStringLiteral("file:///etc/passwd")); }, {}, QStringLiteral("错误"),
         QStringLiteral("无法打开链接")},
        {"a script", [&] { c().openUrl(QStringLiteral("javascript:alert(1)")); }, {}, QStringLiteral("错误"),
         QStringLiteral("无法打开链接")},
        {"user-info naming another host", [&] { c().openUrl(QStringLiteral("http://s.example@evil.example/")); }, {},
         QStringLiteral("错误"), QStringLiteral("无法打开链接")},
        // The stored credentials never go to a host the link only seems to name.
        {"recharge with user-info",
         [&] {
             SysConfigModel tampered = links;
             tampered.user_buy = QStringLiteral("https://s.example@evil.example/buy");
             store().setSysConfig(tampered);
             c().rechargeAccount();
         },
         {}, QStringLiteral("错误"), QStringLiteral("无法打开链接")},
    };
    for (const Case &row : cases) {
        browser.opened.clear();
        SnackbarHost::clearHistory();
        row.tap();
        settle();
        if (row.opened.isEmpty())
            EXPECT_TRUE(browser.opened.isEmpty()) << row.name;
        else
            EXPECT_EQ(browser.opened, QStringList{row.opened}) << row.name;
        if (row.snackbarTitle.isEmpty()) {
            EXPECT_TRUE(snackbars().empty()) << row.name;
        } else {
            ASSERT_EQ(snackbars().size(), 1u) << row.name;
            EXPECT_EQ(snackbars()[0].title, row.snackbarTitle) << row.name;
            EXPECT_EQ(snackbars()[0].message, row.snackbarMessage) << row.name;
        }
    }
    for (const QString &line : logMessages())
        EXPECT_FALSE(line.contains(QStringLiteral("p%26ss"))) << "the on-screen log never shows the password: " << line.toStdString();
    EXPECT_TRUE(logged(QStringLiteral("正在打开链接: https://s.example/buy?plan=2&email=user%2Bvip%40example.com&password=***")))
        << dump().toStdString();
    for (const char *scheme : {"http", "https", "file", "javascript", "ftp"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

} // namespace

#include "DashboardLinksAndMessagesTest.moc"

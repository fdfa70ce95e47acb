#include "support/SettingsPageFixture.h"

// The advanced settings dialog: its tabs, its switches, and what its confirm saves.

namespace {

TEST_F(SettingsPageTest, TheAdvancedDialogStartsFromTheStoredMaps) {
    struct Case {
        const char *name;
        std::optional<nlohmann::ordered_json> dns, tun;
        QString nameservers, excludes, stack;
    };
    using J = nlohmann::ordered_json;
    const std::vector<Case> cases = {
        {"no dns, no tun", std::nullopt, std::nullopt, "", "1.0.0.0/8,2.0.0.0/7", "system"},
        {"empty nameserver", J{{"enable", false}, {"nameserver", J::array()}}, J{{"stack", "gvisor"}}, "223.5.5.5,8.8.8.8",
         "1.0.0.0/8,2.0.0.0/7", "gvisor"},
        {"two servers", J{{"nameserver", {"a", "b"}}}, J{{"inet4-route-exclude-address", J::array()}}, "a,b",
         "1.0.0.0/8,2.0.0.0/7", "system"},
        {"routes", J::object(), J{{"inet4-route-exclude-address", {"10.0.0.0/8"}}}, "223.5.5.5,8.8.8.8", "10.0.0.0/8", "system"},
    };
    initStore();
    openPage();
    for (const Case &c : cases) {
        AppConfigModel config = AppConfigManager::getInstance().config();
        config.dns = c.dns;
        config.tun = c.tun;
        ASSERT_TRUE(finish(AppConfigManager::getInstance().updateConfig(config)));
        AdvancedSettingsDialog dialog(controller(), 1);
        EXPECT_EQ(dialog.findChild<QLineEdit *>("nameserverField")->text(), c.nameservers) << c.name;
        EXPECT_EQ(dialog.findChild<QLineEdit *>("routeExcludeField")->text(), c.excludes) << c.name;
        EXPECT_EQ(dialog.findChild<QComboBox *>("tunStackBox")->currentData().toString(), c.stack) << c.name;
    }
    AppConfigManager::resetForTests();
    AdvancedSettingsDialog unready(controller(), 0);
    EXPECT_EQ(unready.findChild<QLineEdit *>("nameserverField")->text(), "");
    EXPECT_EQ(unready.findChild<QLineEdit *>("routeExcludeField")->text(), "1.0.0.0/8,2.0.0.0/7");
    EXPECT_EQ(unready.tunMap()["stack"], "system");
}

TEST_F(SettingsPageTest, ConfirmSavesBothMapsInTheirOrderWithTheTextsSplit) {
    initStore();
    openPage();
    ASSERT_TRUE(clickButton(QStringLiteral("设置")));
    AdvancedSettingsDialog *dialog = advancedDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QLineEdit *>("nameserverField")->setText(QStringLiteral(" 8.8.8.8 , ,1.1.1.1,"));
    dialog->findChild<QLineEdit *>("routeExcludeField")->setText(QString());
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(openDialogs(), 0);
    const auto saved = savedConfig();
    EXPECT_EQ(saved["dns"].dump(),
              R"({"enable":true,"listen":"0.0.0.0:1153","ipv6":false,"enhanced-mode":"fake-ip","nameserver":["8.8.8.8","1.1.1.1"],"proxy-server-nameserver":["223.5.5.5","8.8.8.8"]})");
    EXPECT_EQ(saved["tun"].dump(),
              R"({"enable":false,"stack":"system","device":"utun33","auto-route":true,"auto-redirect":true,"auto-detect-interface":true,"dns-hijack":["any:53"],"inet4-route-exclude-address":["1.0.0.0/8","2.0.0.0/7"]})");
    // One confirm, one write, one word about it.
    QStringList messages;
    for (const auto &s : snackbars())
        messages << s.message;
    EXPECT_EQ(messages, QStringList{"高级设置已保存"});

    ASSERT_TRUE(clickButton(QStringLiteral("设置")));
    advancedDialog()->findChild<QLineEdit *>("nameserverField")->setText(QStringLiteral(", ,  "));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(savedConfig()["dns"]["nameserver"].dump(), R"(["223.5.5.5","8.8.8.8"])");
}

TEST_F(SettingsPageTest, TheAmberWarningComesOnlyForTunOnAStackOtherThanSystem) {
    initStore();
    openPage();
    for (bool tunOn : {false, true}) {
        SnackbarHost::clearHistory();
        AdvancedSettingsDialog::open(controller(), 2);
        settle();
        AdvancedSettingsDialog *dialog = advancedDialog();
        ASSERT_NE(dialog, nullptr);
        auto *stack = dialog->findChild<QComboBox *>("tunStackBox");
        stack->setCurrentIndex(stack->findData("gvisor"));
        Q_EMIT stack->activated(stack->currentIndex());
        switchOf(dialog, QStringLiteral("启用TUN模式"))->setChecked(tunOn);
        if (tunOn) {
            saveScreenshot(rootView(), QStringLiteral("settings_advanced_tun_gvisor"));
            // The first round's snackbars go first, so the warning is the one on screen.
            drainSnackbars();
        }
        ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
        drive();
        const bool warned = std::any_of(snackbars().begin(), snackbars().end(), [](const auto &s) {
            return s.title == "提示" &&
                   s.message == "您选择的TUN栈(gvisor)不是macos系统的推荐设置(system)，可能影响性能" &&
                   s.options.durationMs == 5000 && s.options.backgroundColor == QColor(0xFF, 0xEC, 0xB3) &&
                   s.options.colorText == QColor(0xFF, 0x6F, 0x00);
        });
        EXPECT_EQ(warned, tunOn);
        EXPECT_EQ(savedConfig()["tun"]["stack"], "gvisor");
        EXPECT_EQ(savedConfig()["tun"]["enable"], tunOn);
        if (tunOn) {
            // The warning on screen, over the page.
            ASSERT_TRUE(SnackbarHost::current()->showing());
            EXPECT_EQ(SnackbarHost::current()->showing()->title, "提示");
            saveScreenshot(rootView(), QStringLiteral("settings_amber_warning"));
        }
    }
}

TEST_F(SettingsPageTest, AnInvalidMixedPortKeepsTheDialogOpenAndWritesNothing) {
    initStore();
    openPage();
    const QByteArray before = configBytes();
    ASSERT_TRUE(clickButton(QStringLiteral("设置")));
    auto *field = advancedDialog()->findChild<QLineEdit *>("mixedPortField");
    field->clear();
    QTest::keyClicks(field, QStringLiteral("0"));
    EXPECT_NE(controller()->mixedPortText.get(), "0") << "the page's value changes only on a confirm that passes";
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_NE(advancedDialog(), nullptr);
    EXPECT_EQ(lastSnackbar()->message, "请输入有效的端口号(1-65535)");
    EXPECT_EQ(configBytes(), before);
}

TEST_F(SettingsPageTest, ACancelledBasicTabLeavesNothingForALaterConfirm) {
    initStore();
    openPage();
    auto settings = controller();
    const QString port = settings->mixedPortText.get();
    const QString level = settings->logLevel.get();
    const bool lan = settings->allowLan.get();
    const QByteArray before = configBytes();
    // Each way of leaving without a confirm: "取消", the close icon, a click beside the dialog.
    const std::vector<std::function<void()>> leaves = {
        [this] { ASSERT_TRUE(clickDialogButton(QStringLiteral("取消"))); },
        [this] { QTest::mouseClick(advancedDialog()->findChild<QAbstractButton *>("advancedClose"), Qt::LeftButton); },
        [this] { clickBarrier(); },
    };
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        ASSERT_TRUE(clickButton(QStringLiteral("设置")));
        AdvancedSettingsDialog *dialog = advancedDialog();
        ASSERT_NE(dialog, nullptr);
        editBasicTab(dialog, freeLoopbackPort());
        leaves[i]();
        settle();
        ASSERT_EQ(openDialogs(), 0) << i;
        EXPECT_EQ(settings->mixedPortText.get(), port) << i;
        EXPECT_EQ(settings->logLevel.get(), level) << i;
        EXPECT_EQ(settings->allowLan.get(), lan) << i;
        EXPECT_EQ(configBytes(), before) << i;
    }

    // A later confirm from the DNS row saves what the page holds, not what was typed and dropped.
    AdvancedSettingsDialog::open(settings, 1);
    settle();
    EXPECT_EQ(advancedDialog()->findChild<QLineEdit *>("mixedPortField")->text(), port);
    EXPECT_EQ(advancedDialog()->findChild<QComboBox *>("logLevelBox")->currentData().toString(), level);
    saveScreenshot(rootView(), QStringLiteral("settings_advanced_after_cancel"));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(savedConfig()["mixed-port"], port.toInt());
    EXPECT_EQ(savedConfig()["log-level"], level.toStdString());
    EXPECT_EQ(savedConfig()["allow-lan"], lan);
}

TEST_F(SettingsPageTest, AConfirmHandsTheBasicTabToThePageAndSavesIt) {
    initStore();
    openPage();
    AdvancedSettingsDialog::open(controller(), 0);
    settle();
    const bool lan = controller()->allowLan.get();
    const int port = freeLoopbackPort();
    editBasicTab(advancedDialog(), port);
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_EQ(controller()->mixedPortText.get(), QString::number(port));
    EXPECT_EQ(controller()->logLevel.get(), "debug");
    EXPECT_EQ(savedConfig()["mixed-port"], port);
    EXPECT_EQ(savedConfig()["log-level"], "debug");
    EXPECT_EQ(savedConfig()["allow-lan"], !lan);
}

// The mixed port's occupancy is checked while the dialog is open: a port another program holds,
// or the controller's, keeps the dialog on the basic tab with the refusal, and nothing of that
// confirm reaches the file or the page - not the maps, not the log level, not LAN access. The
// same edits with a free port are saved together, in one write with one snackbar.
TEST_F(SettingsPageTest, ARefusedMixedPortKeepsTheDialogOpenAndSavesNothingOfTheConfirm) {
    initStore();
    openPage();
    auto settings = controller();
    QTcpServer otherProgram;
    ASSERT_TRUE(otherProgram.listen(QHostAddress::LocalHost, 0));
    const int taken = otherProgram.serverPort();
    const int controllerPort =
        AppConfigManager::getInstance().config().externalController.value_or(QString()).section(QLatin1Char(':'), -1).toInt();
    ASSERT_GT(controllerPort, 0);
    const QByteArray before = configBytes();
    const QString port = settings->mixedPortText.get();
    const QString level = settings->logLevel.get();
    const bool lan = settings->allowLan.get();

    AdvancedSettingsDialog::open(settings, 1);
    settle();
    AdvancedSettingsDialog *dialog = advancedDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QLineEdit *>("nameserverField")->setText(QStringLiteral("8.8.4.4"));
    const int freePort = freeLoopbackPort();
    editBasicTab(dialog, freePort);
    switchOf(dialog, QStringLiteral("启用TUN模式"))->setChecked(true);
    const struct {
        int port;
        QString refusal;
        QString screenshot;
    } rows[] = {
        {taken, QStringLiteral("端口 %1 已被其他程序占用，请换一个端口").arg(taken), "settings_advanced_port_taken"},
        {controllerPort, QStringLiteral("端口 %1 已被控制器使用，请换一个端口").arg(controllerPort),
         "settings_advanced_port_controller"},
    };
    for (const auto &row : rows) {
        auto *field = dialog->findChild<QLineEdit *>("mixedPortField");
        field->clear();
        QTest::keyClicks(field, QString::number(row.port));
        dialog->tabBar()->setCurrentIndex(2);
        // The last refusal's snackbar goes first, so that this one is on screen.
        drainSnackbars();
        SnackbarHost::clearHistory();
        ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
        ASSERT_TRUE(waitUntil([&] { return !snackbars().empty(); }, kProcessBoundMs, 2, [this] { clock().advance(0); }))
            << row.port;
        drive();
        ASSERT_EQ(advancedDialog(), dialog) << "the dialog stays open: " << row.port;
        EXPECT_EQ(dialog->currentTab(), 0) << "on the mixed port";
        EXPECT_TRUE(field->hasFocus()) << row.port;
        ASSERT_EQ(snackbars().size(), 1u) << row.port;
        EXPECT_EQ(snackbars()[0].title, "错误");
        EXPECT_EQ(snackbars()[0].message, row.refusal);
        EXPECT_EQ(configBytes(), before) << row.port;
        EXPECT_EQ(settings->mixedPortText.get(), port) << row.port;
        EXPECT_EQ(settings->logLevel.get(), level) << row.port;
        EXPECT_EQ(settings->allowLan.get(), lan) << row.port;
        // The dialog keeps every edit of the refused confirm for the next one.
        EXPECT_EQ(field->text(), QString::number(row.port));
        EXPECT_EQ(dialog->findChild<QComboBox *>("logLevelBox")->currentData().toString(), "debug");
        EXPECT_EQ(dialog->findChild<QLineEdit *>("nameserverField")->text(), "8.8.4.4");
        ASSERT_TRUE(SnackbarHost::current()->showing());
        EXPECT_EQ(SnackbarHost::current()->showing()->message, row.refusal);
        saveScreenshot(rootView(), row.screenshot);
    }

    auto *field = dialog->findChild<QLineEdit *>("mixedPortField");
    field->clear();
    QTest::keyClicks(field, QString::number(freePort));
    SnackbarHost::clearHistory();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0 && !snackbars().empty(); }, kProcessBoundMs, 2,
                          [this] { clock().advance(0); }));
    drive();
    const auto saved = savedConfig();
    EXPECT_EQ(saved["mixed-port"], freePort);
    EXPECT_EQ(saved["log-level"], "debug");
    EXPECT_EQ(saved["allow-lan"], !lan);
    EXPECT_EQ(saved["dns"]["nameserver"].dump(), R"(["8.8.4.4"])");
    EXPECT_EQ(saved["tun"]["enable"], true);
    ASSERT_EQ(snackbars().size(), 1u);
    EXPECT_EQ(snackbars()[0].title, "成功");
    EXPECT_EQ(snackbars()[0].message, "高级设置已保存");
}

// Leaving the dialog while its port is still being checked is a cancel: the check's answer
// saves nothing, and "确定" waits for that answer instead of starting a second check.
TEST_F(SettingsPageTest, ADialogLeftWhileItsPortIsCheckedSavesNothing) {
    initStore();
    openPage();
    auto settings = controller();
    const QByteArray before = configBytes();
    const QString port = settings->mixedPortText.get();
    const QString level = settings->logLevel.get();
    const bool lan = settings->allowLan.get();
    AdvancedSettingsDialog::open(settings, 0);
    settle();
    AdvancedSettingsDialog *dialog = advancedDialog();
    ASSERT_NE(dialog, nullptr);
    editBasicTab(dialog, freeLoopbackPort());
    // A port nothing holds, so that its check has to ask the system and takes a turn of the loop.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const QString freePort = QString::number(probe.serverPort());
    probe.close();
    auto *portField = dialog->findChild<QLineEdit *>("mixedPortField");
    portField->clear();
    QTest::keyClicks(portField, freePort);
    QAbstractButton *confirm = nullptr;
    QAbstractButton *cancel = nullptr;
    for (auto *button : dialog->findChildren<QAbstractButton *>()) {
        if (button->text() == QStringLiteral("确定"))
            confirm = button;
        else if (button->text() == QStringLiteral("取消"))
            cancel = button;
    }
    ASSERT_TRUE(confirm && cancel);
    SnackbarHost::clearHistory();

    // Pressed with no turn of the loop between: the probe of the new port is still out.
    confirm->click();
    ASSERT_EQ(advancedDialog(), dialog) << "the port is checked with the dialog open";
    EXPECT_FALSE(confirm->isEnabled());
    cancel->click();
    drive();
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_TRUE(snackbars().empty());
    EXPECT_EQ(configBytes(), before);
    EXPECT_EQ(settings->mixedPortText.get(), port);
    EXPECT_EQ(settings->logLevel.get(), level);
    EXPECT_EQ(settings->allowLan.get(), lan);
}

TEST_F(SettingsPageTest, AnAdvancedConfirmKeepsEveryStoredKeyTheDialogHasNoFieldFor) {
    using J = nlohmann::ordered_json;
    initStore();
    AppConfigModel config = AppConfigManager::getInstance().config();
    config.dns = J{{"enable", true},
                   {"listen", "127.0.0.1:1053"},
                   {"ipv6", true},
                   {"enhanced-mode", "redir-host"},
                   {"nameserver", {"9.9.9.9"}},
                   {"proxy-server-nameserver", {"1.1.1.1"}}};
    config.tun = J{{"enable", false},         {"stack", "gvisor"},          {"device", "utun9"},
                   {"auto-route", false},     {"auto-redirect", false},     {"auto-detect-interface", true},
                   {"dns-hijack", {"any:53"}}, {"inet4-route-exclude-address", {"10.0.0.0/8"}}};
    ASSERT_TRUE(finish(AppConfigManager::getInstance().updateConfig(config)));
    openPage();
    // A confirm made only to change the log level leaves both maps exactly as stored.
    AdvancedSettingsDialog::open(controller(), 0);
    settle();
    chooseLevel(advancedDialog(), QStringLiteral("error"));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(savedConfig()["log-level"], "error");
    EXPECT_EQ(savedConfig()["dns"], J(*config.dns));
    EXPECT_EQ(savedConfig()["tun"], J(*config.tun));

    // The dialog's own keys change in their places; the rest stay.
    AdvancedSettingsDialog::open(controller(), 1);
    settle();
    advancedDialog()->findChild<QLineEdit *>("nameserverField")->setText(QStringLiteral("8.8.4.4"));
    switchOf(advancedDialog(), QStringLiteral("自动设置路由"))->setChecked(true);
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(savedConfig()["dns"].dump(),
              R"({"enable":true,"listen":"127.0.0.1:1053","ipv6":true,"enhanced-mode":"redir-host","nameserver":["8.8.4.4"],"proxy-server-nameserver":["1.1.1.1"]})");
    EXPECT_EQ(savedConfig()["tun"].dump(),
              R"({"enable":false,"stack":"gvisor","device":"utun9","auto-route":true,"auto-redirect":false,"auto-detect-interface":true,"dns-hijack":["any:53"],"inet4-route-exclude-address":["10.0.0.0/8"]})");

    // Without stored maps the dialog's keys go over the defaults, "listen" included.
    config = AppConfigManager::getInstance().config();
    config.dns.reset();
    config.tun.reset();
    ASSERT_TRUE(finish(AppConfigManager::getInstance().updateConfig(config)));
    AdvancedSettingsDialog::open(controller(), 1);
    settle();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(savedConfig()["dns"]["listen"], "0.0.0.0:1153");
    EXPECT_EQ(savedConfig()["dns"]["proxy-server-nameserver"], AppConfigModel::defaultDns()["proxy-server-nameserver"]);
    EXPECT_EQ(savedConfig()["tun"]["device"], "utun33");
    EXPECT_EQ(savedConfig()["tun"]["dns-hijack"], J({"any:53"}));
}

TEST_F(SettingsPageTest, AStoredLevelOutsideTheListShowsNoSelectionAndStaysUnlessPicked) {
    initStore();
    AppConfigModel config = AppConfigManager::getInstance().config();
    config.logLevel = QStringLiteral("warn");
    ASSERT_TRUE(finish(AppConfigManager::getInstance().updateConfig(config)));
    openPage();
    AdvancedSettingsDialog::open(controller(), 0);
    settle();
    EXPECT_EQ(advancedDialog()->findChild<QComboBox *>("logLevelBox")->currentIndex(), -1);
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(savedConfig()["log-level"], "warn");
}

// The field is "IPv4路由排除地址" and is stored under "inet4-route-exclude-address": an IPv6 range
// is refused like any other piece that is no IPv4 range.
TEST_F(SettingsPageTest, RouteExclusionsAreIpv4Subnets) {
    struct Case {
        QString piece;
        bool accepted;
    };
    const Case cases[] = {
        {"1.0.0.0/8", true},        {"192.168.1.0/24", true},  {"10.1.2.3/32", true},    {"0.0.0.0/0", true},
        {"fd00::/8", false},        {"::/0", false},           {"2001:db8::1/128", false}, {"::ffff:1.2.3.4/128", false},
        {"1.0.0.0", false},         {"1.0.0.0/33", false},     {"10/8", false},           {"10.0.0.0/255.0.0.0", false},
        {"01.0.0.0/8", false},      {"1.0.0.0/08", false},     {"fe80::1%en0/64", false}, {"example.com/8", false},
        {"1.0.0.0/8\n- x", false}, {"256.0.0.0/8", false},    {"1.2.3.4.5/8", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AdvancedSettingsDialog::isIpv4Subnet(c.piece), c.accepted) << c.piece.toStdString();

    initStore();
    openPage();
    const QByteArray before = configBytes();
    AdvancedSettingsDialog::open(controller(), 0);
    settle();
    struct Refusal {
        QString text;
        QString piece;
        QString screenshot;
    };
    const Refusal refusals[] = {{"10.0.0.0/8, 192.168/16 ,fd00::/8", "192.168/16", "settings_advanced_bad_route"},
                                {"10.0.0.0/8, fd00::/8", "fd00::/8", "settings_advanced_ipv6_route"}};
    for (const Refusal &r : refusals) {
        advancedDialog()->findChild<QLineEdit *>("routeExcludeField")->setText(r.text);
        // The last refusal's snackbar goes first, so that this one is on screen.
        drainSnackbars();
        ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
        drive();
        ASSERT_NE(advancedDialog(), nullptr) << "the dialog stays open: " << r.text.toStdString();
        EXPECT_EQ(advancedDialog()->currentTab(), 2) << "on the field at fault";
        EXPECT_EQ(lastSnackbar()->title, "错误");
        EXPECT_EQ(lastSnackbar()->message, "无效的路由排除地址: " + r.piece);
        EXPECT_EQ(configBytes(), before);
        ASSERT_TRUE(SnackbarHost::current()->showing());
        EXPECT_EQ(SnackbarHost::current()->showing()->message, lastSnackbar()->message);
        saveScreenshot(rootView(), r.screenshot);
    }

    advancedDialog()->findChild<QLineEdit *>("routeExcludeField")->setText(QStringLiteral("10.0.0.0/8, 172.16.0.0/12"));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_EQ(savedConfig()["tun"]["inet4-route-exclude-address"].dump(), R"(["10.0.0.0/8","172.16.0.0/12"])");
}

// The dialog's switches show their state by the thumb's place, not by colour alone.
TEST_F(SettingsPageTest, TheDialogSwitchesShowTheirStateByTheThumb) {
    initStore();
    openPage();
    AdvancedSettingsDialog::open(controller(), 2);
    settle();
    QCheckBox *toggle = switchOf(advancedDialog(), QStringLiteral("自动设置路由"));
    ASSERT_NE(toggle, nullptr);
    // Grey, the off thumb's colour: left of the middle when off, right of it when on.
    auto thumbSide = [&](bool on) {
        toggle->setChecked(on);
        const QImage image = toggle->grab().toImage();
        const int y = image.height() / 2;
        int left = 0;
        int right = 0;
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const bool thumb = on ? (c.blue() > 200 && c.red() < 60 && c.alpha() > 240)
                                  : (c.red() > 240 && c.green() > 240 && c.blue() > 240 && c.alpha() > 240);
            (x < image.width() / 2 ? left : right) += thumb ? 1 : 0;
        }
        return std::make_pair(left, right);
    };
    const auto off = thumbSide(false);
    EXPECT_GT(off.first, off.second);
    const auto on = thumbSide(true);
    EXPECT_GT(on.second, on.first);
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(toggle->isChecked()) << "the whole switch takes the click";
    // TUN off above, auto-route off and interface detection on below it.
    for (auto *scroll : advancedDialog()->findChildren<QScrollArea *>())
        if (scroll->isVisible())
            scroll->ensureWidgetVisible(toggle, 0, 120);
    settle();
    saveScreenshot(rootView(), QStringLiteral("settings_advanced_tun_switches"));
}

} // namespace

#include "modules/dashboard/widgets/IconGlyph.h"
#include "modules/dashboard/widgets/NodeSelector.h"
#include "modules/dashboard/widgets/PowerButton.h"
#include "modules/dashboard/widgets/ProxyAddressItem.h"
#include "modules/dashboard/widgets/ProxyControlPanel.h"
#include "modules/dashboard/widgets/ServiceStatusWidget.h"
#include "modules/dashboard/widgets/TrafficMonitor.h"
#include "modules/dashboard/widgets/VersionInfo.h"
#include "modules/dashboard/widgets/WidgetTheme.h"
#include "modules/dashboard/widgets/WrappedText.h"
#include "settings/AppConfigManager.h"
#include "support/PaintCounter.h"
#include "support/Screenshot.h"
#include "theme/AppTheme.h"

#include <QAbstractAnimation>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

void click(QWidget *widget, QPoint at = {}) {
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(widget->isVisible());
    QTest::mouseClick(widget, Qt::LeftButton, {}, at.isNull() ? widget->rect().center() : at);
}

// A window 468 wide, the width a dashboard card gives its content.
template<typename W>
std::unique_ptr<QWidget> hostOf(W *&widget, W *made, int width = 436) {
    auto host = std::make_unique<QWidget>();
    auto *layout = new QVBoxLayout(host.get());
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addWidget(made);
    layout->addStretch(1);
    host->setFixedWidth(width + 32);
    host->resize(width + 32, host->heightForWidth(width + 32) > 0 ? host->heightForWidth(width + 32) : host->sizeHint().height());
    host->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    widget = made;
    return host;
}

bool anyAnimationRunning(const QObject *root) {
    for (const auto *animation : root->findChildren<QAbstractAnimation *>())
        if (animation->state() == QAbstractAnimation::Running)
            return true;
    return false;
}

}

// ---- PowerButton -------------------------------------------------------------------------------

struct PowerCase {
    bool starting, stopping, running;
    QColor fill;
    char32_t icon;
    QString label;
    bool spinner;
    bool clickCalls;
    const char *shot;
};

class PowerButtonLooks : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PowerButtonLooks, FollowTheFlagsInTheirPrecedence) {
    const PowerCase c = GetParam();
    int pressed = 0;
    PowerButton *button = nullptr;
    auto host = hostOf(button, new PowerButton({.isRunning = c.running, .isStopping = c.stopping, .isStarting = c.starting,
                                                .onPressed = [&] { ++pressed; }}),
                       120);
    EXPECT_EQ(button->fillColour(), c.fill);
    EXPECT_EQ(button->iconCodePoint(), c.icon);
    EXPECT_EQ(button->label(), c.label);
    EXPECT_EQ(button->showsSpinner(), c.spinner);
    EXPECT_EQ(anyAnimationRunning(button), c.spinner);
    click(button);
    EXPECT_EQ(pressed, c.clickCalls ? 1 : 0);
    saveScreenshot(button, c.shot);
}

INSTANTIATE_TEST_SUITE_P(
    AllFlagCombinations, PowerButtonLooks,
    ::testing::Values(
        PowerCase{false, false, false, QColor(0x5E, 0x90, 0xE0), 0xe4e3, "点击加速", false, true, "power-idle"},
        PowerCase{false, false, true, QColor(0xE1, 0x70, 0x55), 0xe4e3, "点击停止", false, true, "power-running"},
        PowerCase{false, true, false, QColor(0xFF, 0x9F, 0x43), 0xe325, "正在停止...", true, false, "power-stopping"},
        PowerCase{false, true, true, QColor(0xFF, 0x9F, 0x43), 0xe325, "正在停止...", true, false, "power-stopping-running"},
        PowerCase{true, false, false, QColor(0x34, 0x98, 0xDB), 0xe62f, "正在验证...", true, false, "power-starting"},
        PowerCase{true, false, true, QColor(0x34, 0x98, 0xDB), 0xe62f, "正在验证...", true, false, "power-starting-running"},
        PowerCase{true, true, false, QColor(0x34, 0x98, 0xDB), 0xe62f, "正在验证...", true, false, "power-starting-stopping"},
        PowerCase{true, true, true, QColor(0x34, 0x98, 0xDB), 0xe62f, "正在验证...", true, false, "power-starting-all"}));

TEST(PowerButton, IdleWithoutActionIgnoresClicksAndOnlyTheCircleTakesThem) {
    PowerButton *button = nullptr;
    auto host = hostOf(button, new PowerButton({}), 120);
    click(button);  // nothing to call, nothing happens

    int pressed = 0;
    button->setInputs({.onPressed = [&] { ++pressed; }});
    click(button, {2, 2});  // the square's corner lies outside the circle
    EXPECT_EQ(pressed, 0);
    click(button);
    EXPECT_EQ(pressed, 1);
}

TEST(PowerButton, TheSpinnerStopsWhenTheBusyLookEnds) {
    PowerButton *button = nullptr;
    auto host = hostOf(button, new PowerButton({.isStarting = true}), 120);
    ASSERT_TRUE(anyAnimationRunning(button));
    button->setInputs({.isRunning = true});
    EXPECT_FALSE(anyAnimationRunning(button));
}

// ---- ServiceStatusWidget -----------------------------------------------------------------------

struct StatusCase {
    QString colourText;
    QColor colour;
    char32_t icon;
};

class StatusColours : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusColours, AreParsedAndPickTheirIconByExactText) {
    const StatusCase c = GetParam();
    ServiceStatusWidget widget({.statusText = QStringLiteral("服务已停止"), .statusColor = c.colourText});
    EXPECT_EQ(widget.colour(), c.colour) << c.colourText.toStdString();
    EXPECT_EQ(widget.iconCodePoint(), c.icon) << c.colourText.toStdString();
}

const QColor kGrey(0x9E, 0x9E, 0x9E);

INSTANTIATE_TEST_SUITE_P(
    Table, StatusColours,
    ::testing::Values(StatusCase{"#6BCF7F", QColor(0x6B, 0xCF, 0x7F), 0xe159}, StatusCase{"#6bcf7f", QColor(0x6B, 0xCF, 0x7F), 0xe33c},
                      StatusCase{"6BCF7F", kGrey, 0xe33c}, StatusCase{"#", kGrey, 0xe33c}, StatusCase{"#ZZZZZZ", kGrey, 0xe33c},
                      StatusCase{"#FFD93D", QColor(0xFF, 0xD9, 0x3D), 0xe03a}, StatusCase{"#FF6B6B", QColor(0xFF, 0x6B, 0x6B), 0xe237},
                      StatusCase{"#FF4757", QColor(0xFF, 0x47, 0x57), 0xe237}, StatusCase{"#6B7280", QColor(0x6B, 0x72, 0x80), 0xe33c},
                      // Short forms are one base-16 number, not a CSS shorthand; colour names are not colours here.
                      StatusCase{"#FFF", QColor::fromRgba(0xFF000FFF), 0xe33c}, StatusCase{"red", kGrey, 0xe33c}));

TEST(ServiceStatusWidget, WithoutConnectionTextThePillHasOneLine) {
    ServiceStatusWidget *pill = nullptr;
    auto host = hostOf(pill, new ServiceStatusWidget({.statusText = QStringLiteral("连接成功 - 服务运行正常"),
                                                      .statusColor = QStringLiteral("#6BCF7F"),
                                                      .connectionInfo = QStringLiteral("连接正常")}));
    const int twoLines = pill->height();
    saveScreenshot(host.get(), QStringLiteral("status-healthy"));

    pill->setInputs({.statusText = QStringLiteral("检查服务状态中..."), .statusColor = QStringLiteral("#6B7280")});
    settleWidgets();
    const int oneLine = pill->height();
    EXPECT_LT(oneLine, twoLines);
    // The inset, and one line of 12-pixel text beside a 16-pixel icon.
    EXPECT_EQ(oneLine, 8 + std::max(16, QFontMetrics(AppTheme::font(12, QFont::Medium)).height()) + 8);
    saveScreenshot(host.get(), QStringLiteral("status-checking"));
}

// ---- NodeSelector ------------------------------------------------------------------------------

TEST(NodeSelector, PlaceholderIsMutedAndOffersNoClearEvenWithAClearAction) {
    int cleared = 0, tapped = 0;
    NodeSelector *selector = nullptr;
    auto host = hostOf(selector, new NodeSelector({.selectedNode = AppConfigManager::kNoNodeSelected,
                                                   .onTap = [&] { ++tapped; },
                                                   .onClear = [&] { ++cleared; }}));
    EXPECT_FALSE(selector->nodeChosen());
    EXPECT_FALSE(selector->clearButton()->isVisible());
    EXPECT_EQ(selector->nameText()->colour(), WidgetTheme::withOpacity(AppTheme::colors().text, 60));
    click(selector->nameText());
    EXPECT_EQ(tapped, 1);
    EXPECT_EQ(cleared, 0);
    saveScreenshot(host.get(), QStringLiteral("node-placeholder"));
}

TEST(NodeSelector, ANameWithoutClearActionShowsNoClearButton) {
    NodeSelector *selector = nullptr;
    auto host = hostOf(selector, new NodeSelector({.selectedNode = QStringLiteral("香港 01"), .onTap = [] {}}));
    EXPECT_TRUE(selector->nodeChosen());
    EXPECT_FALSE(selector->clearButton()->isVisible());
    EXPECT_EQ(selector->nameText()->colour(), AppTheme::colors().primary);
}

TEST(NodeSelector, ClearCallsOnlyClearAndNameAndArrowCallOnlyTap) {
    int cleared = 0, tapped = 0;
    NodeSelector *selector = nullptr;
    auto host = hostOf(selector, new NodeSelector({.selectedNode = QStringLiteral("香港 01"),
                                                   .onTap = [&] { ++tapped; },
                                                   .onClear = [&] { ++cleared; }}));
    ASSERT_TRUE(selector->clearButton()->isVisible());
    EXPECT_EQ(selector->clearButton()->toolTip(), QStringLiteral("清除选中节点"));
    saveScreenshot(host.get(), QStringLiteral("node-chosen"));
    click(selector->clearButton());
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(tapped, 0);
    click(selector->nameText());
    click(selector->arrowButton());
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(tapped, 2);
}

// ---- ProxyControlPanel -------------------------------------------------------------------------

struct PanelProbe {
    QStringList modes;
    QList<bool> systemProxy;
    QList<bool> tun;
    ProxyControlPanel::Inputs inputs(const QString &mode, bool systemProxyOn, bool tunOn) {
        return {.currentMode = mode,
                .onModeChanged = [this](const QString &m) { modes.append(m); },
                .systemProxyEnabled = systemProxyOn,
                .onSystemProxyChanged = [this](bool on) { systemProxy.append(on); },
                .tunEnabled = tunOn,
                .onTunChanged = [this](bool on) { tun.append(on); }};
    }
};

TEST(ProxyControlPanel, ClicksAskForChangesAndMoveNothing) {
    PanelProbe probe;
    ProxyControlPanel *panel = nullptr;
    auto host = hostOf(panel, new ProxyControlPanel(probe.inputs(QStringLiteral("Rule"), false, true)));
    saveScreenshot(host.get(), QStringLiteral("panel-rule"));

    click(panel->radioFor(QStringLiteral("Rule")));    // already selected: nothing
    click(panel->radioFor(QStringLiteral("Global")));  // asks, does not select itself
    click(panel->textsFor(QStringLiteral("Rule")));    // the texts always ask
    click(panel->textsFor(QStringLiteral("Direct")));
    EXPECT_EQ(probe.modes, (QStringList{QStringLiteral("Global"), QStringLiteral("Rule"), QStringLiteral("Direct")}));
    EXPECT_TRUE(panel->radioFor(QStringLiteral("Rule"))->shownSelected());
    EXPECT_FALSE(panel->radioFor(QStringLiteral("Global"))->shownSelected());

    click(panel->systemProxySwitch());
    click(panel->systemProxySwitch());
    click(panel->tunSwitch());
    EXPECT_EQ(probe.systemProxy, (QList<bool>{true, true}));
    EXPECT_EQ(probe.tun, (QList<bool>{false}));
    EXPECT_FALSE(panel->systemProxySwitch()->shownOn());
    EXPECT_TRUE(panel->tunSwitch()->shownOn());
    EXPECT_EQ(panel->systemProxyState()->text(), QStringLiteral("已禁用"));
    EXPECT_EQ(panel->tunState()->text(), QStringLiteral("已启用"));
}

TEST(ProxyControlPanel, ShowsANewValueOnlyWhenItIsHandedIn) {
    PanelProbe probe;
    ProxyControlPanel *panel = nullptr;
    auto host = hostOf(panel, new ProxyControlPanel(probe.inputs(QStringLiteral("Rule"), false, false)));
    panel->setInputs(probe.inputs(QStringLiteral("Global"), true, true));
    EXPECT_FALSE(panel->radioFor(QStringLiteral("Rule"))->shownSelected());
    EXPECT_TRUE(panel->radioFor(QStringLiteral("Global"))->shownSelected());
    EXPECT_TRUE(panel->systemProxySwitch()->shownOn());
    EXPECT_EQ(panel->systemProxyState()->text(), QStringLiteral("已启用"));
    saveScreenshot(host.get(), QStringLiteral("panel-global-both-on"));

    // The switch now asks for off, from the value handed in.
    click(panel->systemProxySwitch());
    EXPECT_EQ(probe.systemProxy, (QList<bool>{false}));

    panel->setEnabled(false);
    click(panel->tunSwitch());
    click(panel->textsFor(QStringLiteral("Direct")));
    EXPECT_TRUE(probe.tun.isEmpty());
    EXPECT_TRUE(probe.modes.isEmpty());
    saveScreenshot(host.get(), QStringLiteral("panel-disabled"));
}

// ---- TrafficMonitor ----------------------------------------------------------------------------

TEST(TrafficMonitor, EachValueFollowsItsOwnStringAndResetCallsTheAction) {
    Observable<QString> up(QStringLiteral("0 B/s")), down(QStringLiteral("0 B/s")), totalUp(QStringLiteral("0 B")),
        totalDown(QStringLiteral("0 B"));
    int resets = 0;
    TrafficMonitor *monitor = nullptr;
    auto host = hostOf(monitor, new TrafficMonitor({up, down, totalUp, totalDown, [&] { ++resets; }}));
    saveScreenshot(host.get(), QStringLiteral("traffic-zero"));

    down.set(QStringLiteral("1.00 GB/s"));
    totalUp.set(QStringLiteral("1024.00 GB"));
    EXPECT_EQ(monitor->uploadSpeedValue()->text(), QStringLiteral("0 B/s"));
    EXPECT_EQ(monitor->downloadSpeedValue()->text(), QStringLiteral("1.00 GB/s"));
    EXPECT_EQ(monitor->totalUploadValue()->text(), QStringLiteral("1024.00 GB"));
    EXPECT_EQ(monitor->totalDownloadValue()->text(), QStringLiteral("0 B"));
    EXPECT_EQ(monitor->resetButton()->toolTip(), QStringLiteral("重置流量统计"));
    click(monitor->resetButton());
    EXPECT_EQ(resets, 1);
    saveScreenshot(host.get(), QStringLiteral("traffic-figures"));
}

TEST(TrafficMonitor, AnUpdatePaintsOnlyTheValuesThatChanged) {
    Observable<QString> up(QStringLiteral("0 B/s")), down(QStringLiteral("0 B/s")), totalUp(QStringLiteral("0 B")),
        totalDown(QStringLiteral("0 B"));
    TrafficMonitor *monitor = nullptr;
    auto host = hostOf(monitor, new TrafficMonitor({up, down, totalUp, totalDown, [] {}}));
    PaintCounter painted(host.get());

    up.set(QStringLiteral("1.5 KB/s"));
    down.set(QStringLiteral("1023 B/s"));
    totalUp.set(QStringLiteral("0 B"));  // unchanged
    totalDown.set(QStringLiteral("1.0 MB"));
    painted.flush();
    EXPECT_EQ(painted.widgets(), (QSet<QWidget *>{monitor->uploadSpeedValue(), monitor->downloadSpeedValue(), monitor->totalDownloadValue()}));
}

// ---- VersionInfo -------------------------------------------------------------------------------

TEST(VersionInfo, IsTheLabelFollowedByTheVersion) {
    VersionInfo info({.label = QStringLiteral("版本号: "), .version = QStringLiteral("2.2.3")});
    EXPECT_EQ(info.shownText(), QStringLiteral("版本号: 2.2.3"));
}

// ---- ProxyAddressItem --------------------------------------------------------------------------

struct AddressCase {
    QString address;
    ProxyAddressItem::Kind kind;
    QColor dot;
};

class AddressKinds : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressKinds, FollowTheCaseSensitiveKindWord) {
    const AddressCase c = GetParam();
    ProxyAddressItem item({.address = c.address, .onCopy = {}});
    EXPECT_EQ(item.kind(), c.kind) << c.address.toStdString();
    EXPECT_EQ(item.dot()->look().colour, c.dot) << c.address.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, AddressKinds,
                         ::testing::Values(AddressCase{"mixed 127.0.0.1:7890", ProxyAddressItem::Kind::Mixed, QColor(0x9C, 0x27, 0xB0)},
                                           AddressCase{"http 127.0.0.1:7890", ProxyAddressItem::Kind::Http, QColor(0x21, 0x96, 0xF3)},
                                           AddressCase{"HTTP 127.0.0.1:7890", ProxyAddressItem::Kind::Other, QColor(0x4C, 0xAF, 0x50)},
                                           AddressCase{"socks 127.0.0.1:7891", ProxyAddressItem::Kind::Other, QColor(0x4C, 0xAF, 0x50)},
                                           AddressCase{"", ProxyAddressItem::Kind::Other, QColor(0x4C, 0xAF, 0x50)}));

TEST(ProxyAddressItem, CopyHandsOverTheWholeAddress) {
    auto host = std::make_unique<QWidget>();
    auto *layout = new QVBoxLayout(host.get());
    QStringList copied;
    QList<ProxyAddressItem *> items;
    for (const QString &address : {QStringLiteral("mixed 127.0.0.1:7890"), QStringLiteral("http 127.0.0.1:7890"), QStringLiteral("socks 127.0.0.1:7891")}) {
        items.append(new ProxyAddressItem({.address = address, .onCopy = [&](const QString &a) { copied.append(a); }}));
        layout->addWidget(items.back());
    }
    host->resize(468, host->sizeHint().height());
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    saveScreenshot(host.get(), QStringLiteral("proxy-addresses"));
    click(items[1]->copyButton());
    click(items[2]->copyButton());
    EXPECT_EQ(copied, (QStringList{QStringLiteral("http 127.0.0.1:7890"), QStringLiteral("socks 127.0.0.1:7891")}));
}

// ---- WrappedText -------------------------------------------------------------------------------

TEST(WrappedText, WrapsAtBreaksAndElidesAWordLongerThanItsLine) {
    WrappedText *text = nullptr;
    const QString email = QString(100, QLatin1Char('a')) + QStringLiteral("@example-mail.com");
    auto host = hostOf(text, new WrappedText(QStringLiteral("用户流量: 1.50 KB / 无限制 (0.1%) ") + email), 200);
    EXPECT_LE(text->width(), 200);
    const QStringList lines = text->shownLines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString &line) { return line.endsWith(QChar(0x2026)); }));
    for (const QString &line : lines)
        EXPECT_LE(QFontMetrics(text->textFont()).horizontalAdvance(line), 200) << line.toStdString();
    EXPECT_EQ(text->toolTip(), text->text());

    text->setText(QStringLiteral("香港 01"));
    EXPECT_EQ(text->shownLines(), QStringList{QStringLiteral("香港 01")});
    EXPECT_TRUE(text->toolTip().isEmpty());
}

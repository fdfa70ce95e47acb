#include "modules/dashboard/views/DashboardView.h"

#include "desktop/AppLifecycle.h"
#include "modules/dashboard/bindings/DashboardBinding.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/dashboard/widgets/IconGlyph.h"
#include "modules/dashboard/widgets/IndeterminateBar.h"
#include "modules/dashboard/widgets/NodeSelector.h"
#include "modules/dashboard/widgets/PowerButton.h"
#include "modules/dashboard/widgets/ProxyControlPanel.h"
#include "modules/dashboard/widgets/RoundedBox.h"
#include "modules/dashboard/widgets/ServiceStatusWidget.h"
#include "modules/dashboard/widgets/TrafficMonitor.h"
#include "modules/dashboard/widgets/VersionInfo.h"
#include "modules/dashboard/widgets/WidgetTheme.h"
#include "modules/dashboard/widgets/WrappedText.h"
#include "network/ApiService.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"
#include "theme/AppTheme.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const AppPages::Registration kDashboardRoute{AppPage::child(
    QStringLiteral("/home"), QStringLiteral("/dashboard"), [] { DashboardBinding::dependencies(); },
    [] { return new DashboardView; })};

const QString kStatusUnknownText = QStringLiteral("检查服务状态中...");
const QString kStatusUnknownColour = QStringLiteral("#6B7280");
// What the account card says of a figure it does not have.
const QString kUnknown = QStringLiteral("未知");
const QColor kAccountBlue(0x5E, 0x90, 0xE0);
const QColor kRunningGreen(0x38, 0x8E, 0x3C);
// The avatar's icon: the toolkit's darker primary on a light avatar.
const QColor kAvatarIcon(0x19, 0x76, 0xD2);

// A link tile: the whole tile is one button, named by its label.
class LinkTile : public QAbstractButton {
public:
    LinkTile(const QString &label, char32_t icon, bool mirrorInRtl, std::function<void()> onTap, QWidget *parent)
        : QAbstractButton(parent) {
        setText(label);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] {
            if (onTap)
                onTap();
        });
        auto *box = new RoundedBox({.fill = WidgetTheme::withOpacity(AppTheme::colors().primary, 10), .radius = 16}, this);
        box->setFixedSize(64, 64);
        auto *boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(0, 0, 0, 0);
        auto *glyph = new IconGlyph({.codePoint = icon, .size = 28, .colour = AppTheme::colors().primary, .mirrorInRtl = mirrorInRtl}, box);
        boxLayout->addWidget(glyph, 0, Qt::AlignCenter);
        auto *text = new WrappedText(label, this);
        text->setTextFont(AppTheme::font(14));
        text->setColour(AppTheme::colors().text);
        text->setAlignment(Qt::AlignHCenter);
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        column->addWidget(box, 0, Qt::AlignHCenter);
        column->addWidget(text);
    }

protected:
    // The box and the label draw the tile.
    void paintEvent(QPaintEvent *) override {}
};

RoundedBox *outlinedCard(QWidget *parent) {
    return new RoundedBox({.fill = AppTheme::colors().card, .radius = 16, .border = AppTheme::colors().divider}, parent);
}

QVBoxLayout *column(QWidget *owner, int margin, int spacing = 0) {
    auto *layout = new QVBoxLayout(owner);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);
    return layout;
}

WrappedText *whiteLine(QWidget *parent) {
    auto *text = new WrappedText({}, parent);
    text->setTextFont(AppTheme::font(14));
    text->setColour(Qt::white);
    return text;
}

}

DashboardView::DashboardView(QWidget *parent)
    : QWidget(parent), _controller(DependencyContainer::instance().find<DashboardController>()) {
    _pages = new QStackedLayout(this);
    build();
    // Colours are taken when the pieces are made, so a switch of the system's mode builds them anew.
    AppTheme::darkMode().subscribe(this, [this] { build(); });
    connect(&AppLifecycle::instance(), &AppLifecycle::resumed, this,
            [this] { _controller->addLog(QStringLiteral("应用恢复到前台，触发状态同步")); });
}

DashboardView::~DashboardView() = default;

void DashboardView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (_shownOnce)
        return;
    _shownOnce = true;
    // After the first frame has been drawn.
    QTimer::singleShot(0, this, [this] { _controller->addLog(QStringLiteral("Dashboard页面初始化，触发状态同步")); });
}

void DashboardView::build() {
    while (QLayoutItem *item = _pages->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    _loading = buildLoading();
    _content = buildContent();
    _pages->addWidget(_loading);
    _pages->addWidget(_content);
    auto showLayout = [this] { _pages->setCurrentWidget(_controller->isInitializing.get() ? _loading : static_cast<QWidget *>(_content)); };
    _controller->isInitializing.subscribe(_content, showLayout);
    showLayout();
}

QWidget *DashboardView::buildLoading() {
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setSpacing(0);
    layout->addStretch(1);
    auto *tile = new RoundedBox({.fill = WidgetTheme::withOpacity(AppTheme::colors().primary, 10), .radius = 20}, page);
    tile->setFixedSize(80, 80);
    auto *tileLayout = new QVBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    tileLayout->addWidget(new IconGlyph({.codePoint = 0xe4f0, .size = 40, .colour = AppTheme::colors().primary}, tile), 0, Qt::AlignCenter);
    layout->addWidget(tile, 0, Qt::AlignHCenter);
    layout->addSpacing(24);
    auto *title = new WrappedText(QStringLiteral("正在初始化..."), page);
    title->setTextFont(AppTheme::font(18, QFont::Bold));
    title->setColour(AppTheme::colors().text);
    title->setAlignment(Qt::AlignHCenter);
    layout->addWidget(title);
    layout->addSpacing(16);
    _loadingBar = new IndeterminateBar(AppTheme::colors().divider, AppTheme::colors().primary, page);
    _loadingBar->setFixedWidth(200);
    layout->addWidget(_loadingBar, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return page;
}

QScrollArea *DashboardView::buildContent() {
    auto *area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    // Outside texts wrap or elide, so the page never needs to scroll sideways.
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->viewport()->setAutoFillBackground(false);

    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 8, 16, 8);
    layout->setSpacing(16);
    layout->addWidget(buildAccountCard(content));
    layout->addWidget(buildLinkTiles(content));
    layout->addWidget(buildPowerCard(content));
    layout->addWidget(buildNodeCard(content));
    layout->addWidget(buildRunningBlock(content));
    layout->addStretch(1);
    area->setWidget(content);
    return area;
}

QWidget *DashboardView::buildAccountCard(QWidget *parent) {
    auto *card = new RoundedBox({.fill = kAccountBlue, .radius = 16}, parent);
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(0);

    auto *avatar = new RoundedBox({.fill = WidgetTheme::withOpacity(Qt::white, 70), .radius = 32}, card);
    avatar->setFixedSize(64, 64);
    auto *avatarLayout = new QVBoxLayout(avatar);
    avatarLayout->setContentsMargins(0, 0, 0, 0);
    avatarLayout->addWidget(new IconGlyph({.codePoint = 0xe491, .size = 40, .colour = kAvatarIcon}, avatar), 0, Qt::AlignCenter);
    row->addWidget(avatar, 0, Qt::AlignVCenter);
    row->addSpacing(16);

    auto *lines = new QVBoxLayout;
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    _email = whiteLine(card);
    _expiry = whiteLine(card);
    _usage = whiteLine(card);
    for (WrappedText *line : {_email, _expiry, _usage})
        lines->addWidget(line);
    row->addLayout(lines, 1);

    auto *refresh = new IconGlyph({.codePoint = 0xe514, .size = 24, .colour = Qt::white, .padding = 8, .minBox = 48}, card);
    refresh->setOnClick([c = _controller.get()] { c->refreshUserInfo(); });
    refresh->setAccessibleName(QStringLiteral("刷新账户信息"));
    row->addWidget(refresh, 0, Qt::AlignVCenter);

    DashboardController &c = *_controller;
    for (ObservableBase *source : std::initializer_list<ObservableBase *>{&c.userEmail, &c.expireTime, &c.usedTraffic,
                                                                           &c.totalTraffic, &c.trafficUsagePercent,
                                                                           &c.accountUnavailable})
        source->subscribe(card, [this] { showAccount(); });
    showAccount();
    return card;
}

// The account's three lines; an account that could not be loaded says so where its figures
// would be, and a figure the answer lacked or the client could not read is said to be unknown,
// instead of empty labels.
void DashboardView::showAccount() {
    const DashboardController &c = *_controller;
    const bool unavailable = c.accountUnavailable.get();
    _email->setText(c.userEmail.get());
    _email->setVisible(!unavailable || !c.userEmail.get().isEmpty());
    const QString expiry = c.expireTime.get().isEmpty() ? kUnknown : c.expireTime.get();
    _expiry->setText(unavailable ? QStringLiteral("获取用户信息失败，请重试") : QStringLiteral("到期时间: ") + expiry);
    _usage->setVisible(!unavailable);
    showUsage();
}

void DashboardView::showUsage() {
    const DashboardController &c = *_controller;
    if (c.usedTraffic.get().isEmpty()) {
        _usage->setText(QStringLiteral("用户流量: ") + kUnknown);
        return;
    }
    _usage->setText(QStringLiteral("用户流量: ") + c.usedTraffic.get() + QStringLiteral(" / ") + c.totalTraffic.get() + QStringLiteral(" (") +
                    c.trafficUsagePercent.get() + QStringLiteral(")"));
}

QWidget *DashboardView::buildLinkTiles(QWidget *parent) {
    auto *strip = new QWidget(parent);
    auto *row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    DashboardController *c = _controller.get();
    struct Tile {
        QString label;
        char32_t icon;
        bool mirror;
        std::function<void()> action;
    };
    const Tile tiles[] = {
        {QStringLiteral("在线客服"), 0xe302, false, [c] { c->contactSupport(); }},
        {QStringLiteral("推广地址"), 0xe593, false, [c] { c->shareReferralLink(); }},
        {QStringLiteral("使用教程"), 0xe30b, true, [c] { c->showTutorial(); }},
        {QStringLiteral("充值续费"), 0xe041, false, [c] { c->rechargeAccount(); }},
    };
    // Equal space around each tile.
    row->addStretch(1);
    for (const Tile &tile : tiles) {
        row->addWidget(new LinkTile(tile.label, tile.icon, tile.mirror, tile.action, strip));
        row->addStretch(&tile == &tiles[3] ? 1 : 2);
    }
    return strip;
}

QWidget *DashboardView::buildPowerCard(QWidget *parent) {
    auto *card = outlinedCard(parent);
    auto *layout = column(card, 16);
    _power = new PowerButton({}, card);
    layout->addWidget(_power, 0, Qt::AlignHCenter);
    layout->addSpacing(8);
    _status = new ServiceStatusWidget({}, card);
    layout->addWidget(_status, 0, Qt::AlignHCenter);
    layout->addSpacing(8);

    _statusLineBox = new QWidget(card);
    auto *lineLayout = new QVBoxLayout(_statusLineBox);
    lineLayout->setContentsMargins(0, 8, 0, 8);
    _statusLine = new WrappedText({}, _statusLineBox);
    _statusLine->setTextFont(AppTheme::font(14, QFont::Bold));
    _statusLine->setAlignment(Qt::AlignHCenter);
    lineLayout->addWidget(_statusLine);
    layout->addWidget(_statusLineBox);

    DashboardController &c = *_controller;
    for (ObservableBase *source : std::initializer_list<ObservableBase *>{&c.isProxyRunning, &c.isStopping, &c.isStarting})
        source->subscribe(_power, [this] { showPower(); });
    for (ObservableBase *source : std::initializer_list<ObservableBase *>{&c.serviceStatusText, &c.serviceStatusColor, &c.serviceConnectionText})
        source->subscribe(_status, [this] { showStatusPill(); });
    for (ObservableBase *source : std::initializer_list<ObservableBase *>{&c.proxyStatusText, &c.isStarting, &c.isProxyRunning})
        source->subscribe(_statusLine, [this] { showStatusLine(); });
    showPower();
    showStatusPill();
    showStatusLine();
    return card;
}

void DashboardView::showPower() {
    DashboardController *c = _controller.get();
    std::function<void()> onPressed;
    if (!c->isStarting.get()) {
        if (c->isProxyRunning.get())
            onPressed = [c] { c->stopProxy(); };
        else
            onPressed = [c] { c->startProxy(); };
    }
    _power->setInputs({.isRunning = c->isProxyRunning.get(), .isStopping = c->isStopping.get(), .isStarting = c->isStarting.get(),
                       .onPressed = std::move(onPressed)});
}

void DashboardView::showStatusPill() {
    const DashboardController &c = *_controller;
    const QString text = c.serviceStatusText.get();
    const QString colour = c.serviceStatusColor.get();
    _status->setInputs({.statusText = text.isEmpty() ? kStatusUnknownText : text,
                        .statusColor = colour.isEmpty() ? kStatusUnknownColour : colour,
                        .connectionInfo = c.serviceConnectionText.get()});
}

void DashboardView::showStatusLine() {
    const DashboardController &c = *_controller;
    const QString text = c.proxyStatusText.get();
    _statusLine->setText(text);
    if (c.isStarting.get())
        _statusLine->setColour(AppTheme::colors().primary);
    else if (c.isProxyRunning.get())
        _statusLine->setColour(kRunningGreen);
    else
        _statusLine->setColour(AppTheme::colors().text);
    // Without a status the line is a 4-high space.
    _statusLine->setVisible(!text.isEmpty());
    if (text.isEmpty()) {
        _statusLineBox->setFixedHeight(4);
    } else {
        _statusLineBox->setMinimumHeight(0);
        _statusLineBox->setMaximumHeight(QWIDGETSIZE_MAX);
    }
}

QWidget *DashboardView::buildNodeCard(QWidget *parent) {
    auto *card = outlinedCard(parent);
    auto *layout = column(card, 16);
    _node = new NodeSelector({}, card);
    // Its text is the node's name or a prompt; automation finds it by name whichever it shows.
    _node->setObjectName(QStringLiteral("nodeSelector"));
    layout->addWidget(_node);
    _controller->selectedNodeName.subscribe(_node, [this] { showNode(); });
    showNode();
    return card;
}

void DashboardView::showNode() {
    DashboardController *c = _controller.get();
    const QString name = c->selectedNodeName.get();
    std::function<void()> onClear;
    if (name != AppConfigManager::kNoNodeSelected)
        onClear = [c] { c->clearSelectedNode(); };
    _node->setInputs({.selectedNode = name, .onTap = [c] { c->showProxyNodeList(); }, .onClear = std::move(onClear)});
}

QWidget *DashboardView::buildRunningBlock(QWidget *parent) {
    _running = new QWidget(parent);
    auto *layout = column(_running, 0);
    layout->addSpacing(20);
    auto *card = outlinedCard(_running);
    auto *cardLayout = column(card, 16);
    DashboardController &c = *_controller;
    _panel = new ProxyControlPanel({}, card);
    cardLayout->addWidget(_panel);
    layout->addWidget(card);
    layout->addSpacing(16);
    _traffic = new TrafficMonitor({c.uploadSpeed, c.downloadSpeed, c.totalUpload, c.totalDownload, [pc = &c] { pc->resetTrafficStats(); }},
                                  _running);
    layout->addWidget(_traffic);
    layout->addSpacing(16);
    layout->addWidget(new VersionInfo({.label = QStringLiteral("版本号: "), .version = ApiService::kAppVersion}, _running), 0, Qt::AlignHCenter);

    for (ObservableBase *source : std::initializer_list<ObservableBase *>{&c.proxyMode, &c.systemProxyEnabled, &c.tunModeEnabled, &c.isStopping})
        source->subscribe(_panel, [this] { showPanel(); });
    auto showRunning = [this, &c] { _running->setVisible(c.isProxyRunning.get()); };
    c.isProxyRunning.subscribe(_running, showRunning);
    showPanel();
    showRunning();
    return _running;
}

void DashboardView::showPanel() {
    DashboardController *c = _controller.get();
    _panel->setInputs({.currentMode = c->proxyMode.get(),
                       .onModeChanged = [c](const QString &mode) { c->setProxyMode(mode); },
                       .systemProxyEnabled = c->systemProxyEnabled.get(),
                       .onSystemProxyChanged = [c](bool on) { c->toggleSystemProxy(on); },
                       .tunEnabled = c->tunModeEnabled.get(),
                       .onTunChanged = [c](bool on) { c->toggleTunMode(on); }});
    // The controller ignores the panel while a stop settles; so does the page.
    _panel->setEnabled(!c->isStopping.get());
}

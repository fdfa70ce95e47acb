#include "modules/settings/views/AdvancedSettingsDialog.h"

#include "foundation/Detached.h"
#include "modules/dashboard/widgets/WidgetTheme.h"
#include "modules/settings/controllers/SettingsController.h"
#include "modules/settings/widgets/ItemTitle.h"
#include "settings/AppConfigManager.h"
#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"
#include "widgets/Columns.h"
#include "widgets/DialogHost.h"
#include "widgets/SnackbarHost.h"
#include "widgets/TextLabels.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QString kOs = QStringLiteral("macos");
const QString kRecommendedStack = QStringLiteral("system");
const QStringList kLogLevels = {QStringLiteral("info"), QStringLiteral("warning"), QStringLiteral("error"),
                                QStringLiteral("debug"), QStringLiteral("silent")};

// A check box drawn as a Material switch: the thumb sits right when on, left when off.
class SwitchBox : public QCheckBox {
public:
    explicit SwitchBox(QWidget *parent) : QCheckBox(parent) {
        setCursor(Qt::PointingHandCursor);
        setFixedSize(sizeHint());
    }
    QSize sizeHint() const override { return {48, 32}; }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        WidgetTheme::paintSwitch(painter, QRectF(rect()).center(), isChecked(), QColor(0x1E, 0x88, 0xE5));
    }
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

// A title and description with a switch at the right.
QCheckBox *switchItem(QVBoxLayout *layout, const QString &title, const QString &description, bool value,
                      QWidget *parent) {
    auto *row = new QHBoxLayout;
    row->addWidget(new ItemTitle(title, description, parent), 1);
    auto *toggle = new SwitchBox(parent);
    toggle->setAccessibleName(title);
    toggle->setChecked(value);
    row->addWidget(toggle, 0, Qt::AlignVCenter);
    layout->addLayout(row);
    return toggle;
}

// A white box (radius 4) holding an input, below its title after 8.
QWidget *inputBox(QWidget *input, const QString &border, int paddingX, int paddingY, QWidget *parent) {
    auto *box = new QFrame(parent);
    box->setObjectName(QStringLiteral("inputBox"));
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(QStringLiteral("#inputBox { background: white; border-radius: 4px; %1 }").arg(border));
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(paddingX, paddingY, paddingX, paddingY);
    layout->addWidget(input);
    return box;
}

QLineEdit *plainField(QWidget *parent) {
    auto *field = new QLineEdit(parent);
    field->setStyleSheet(QStringLiteral("QLineEdit { border: none; background: transparent; padding: 0;"
                                        " color: #DD000000; font-size: 16px; }"));
    return field;
}

QComboBox *dropDown(QWidget *parent) {
    auto *combo = new QComboBox(parent);
    combo->setStyleSheet(QStringLiteral("QComboBox { border: none; background: transparent; color: #DD000000;"
                                        " font-size: 16px; }"));
    return combo;
}

QWidget *scrollingTab(QVBoxLayout *&layout) {
    QWidget *content = column(layout, 16);
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    return scroll;
}

QString textOf(const nlohmann::ordered_json &map, const char *key, const QString &fallback) {
    const auto found = map.find(key);
    if (found == map.end() || !found->is_string())
        return fallback;
    return QString::fromStdString(found->get<std::string>());
}

bool boolOf(const nlohmann::ordered_json &map, const char *key, bool fallback) {
    const auto found = map.find(key);
    return found != map.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// A list of texts joined with ",", or nothing when absent, not a list or empty.
std::optional<QString> joinedList(const nlohmann::ordered_json &map, const char *key) {
    const auto found = map.find(key);
    if (found == map.end() || !found->is_array() || found->empty())
        return std::nullopt;
    QStringList parts;
    for (const auto &entry : *found)
        parts << (entry.is_string() ? QString::fromStdString(entry.get<std::string>())
                                    : QString::fromStdString(entry.dump()));
    return parts.join(QLatin1Char(','));
}

nlohmann::ordered_json jsonList(const QStringList &texts) {
    auto list = nlohmann::ordered_json::array();
    for (const QString &entry : texts)
        list.push_back(entry.toStdString());
    return list;
}

// Selects the entry whose data is value; a value outside the list shows no selection.
void select(QComboBox *combo, const QString &value) {
    combo->setCurrentIndex(combo->findData(value));
}

} // namespace

void AdvancedSettingsDialog::open(std::shared_ptr<SettingsController> controller, int initialTab) {
    DialogHost *host = DialogHost::current();
    if (!host || !controller)
        return;
    auto *dialog = new AdvancedSettingsDialog(std::move(controller), initialTab);
    DialogOptions options;
    options.width = 10000; // as wide as the inset allows
    options.horizontalInset = 16;
    options.padding = 0;
    options.radius = 4;
    options.background = AppTheme::colors().dialog;
    options.name = QStringLiteral("advancedSettingsDialog");
    DialogHandle handle = host->open(dialog, options);
    dialog->_handle = handle;
    QObject::connect(dialog, &AdvancedSettingsDialog::closeRequested, dialog, [handle] { handle.close(); });
}

AdvancedSettingsDialog::AdvancedSettingsDialog(std::shared_ptr<SettingsController> controller, int initialTab,
                                               QWidget *parent)
    : QWidget(parent), _controller(std::move(controller)) {
    load();
    setFixedHeight(500);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->addWidget(TextLabels::coloured(QStringLiteral("Mihomo 高级配置"), 20, QFont::Bold, AppTheme::colors().text, this), 1);
    auto *closeButton = new QToolButton(this);
    closeButton->setObjectName(QStringLiteral("advancedClose"));
    closeButton->setIcon(MaterialIcon::icon(0xe16a, 24, AppTheme::colors().icon));
    closeButton->setIconSize(QSize(24, 24));
    closeButton->setCursor(Qt::PointingHandCursor);
    connect(closeButton, &QToolButton::clicked, this, &AdvancedSettingsDialog::closeRequested);
    header->addWidget(closeButton);
    layout->addLayout(header);
    layout->addSpacing(16);

    _tabs = new QTabBar(this);
    _tabs->setExpanding(true);
    _tabs->setDrawBase(false);
    _tabs->addTab(QStringLiteral("基础设置"));
    _tabs->addTab(QStringLiteral("DNS设置"));
    _tabs->addTab(QStringLiteral("TUN设置"));
    _tabs->setFont(AppTheme::font(14, QFont::Medium));
    _tabs->setStyleSheet(QStringLiteral("QTabBar::tab { color: #757575; background: transparent; padding: 12px 8px;"
                                        " border: none; border-bottom: 2px solid transparent; }"
                                        " QTabBar::tab:selected { color: #1E88E5; border-bottom: 2px solid #1E88E5; }"));
    layout->addWidget(_tabs);

    _pages = new QStackedWidget(this);
    _pages->addWidget(basicTab());
    _pages->addWidget(dnsTab());
    _pages->addWidget(tunTab());
    layout->addWidget(_pages, 1);
    connect(_tabs, &QTabBar::currentChanged, _pages, &QStackedWidget::setCurrentIndex);
    _tabs->setCurrentIndex(std::clamp(initialTab, 0, 2));
    _pages->setCurrentIndex(_tabs->currentIndex());

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setProperty("textButton", true);
    cancel->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; padding: 8px 12px; }")
                              .arg(AppTheme::css(AppTheme::colors().primary)));
    connect(cancel, &QPushButton::clicked, this, &AdvancedSettingsDialog::closeRequested);
    buttons->addWidget(cancel);
    _confirm = new QPushButton(QStringLiteral("确定"), this);
    _confirm->setStyleSheet(QStringLiteral("QPushButton { background: #1E88E5; color: white; border-radius: 4px;"
                                           " padding: 8px 16px; }"));
    connect(_confirm, &QPushButton::clicked, this, &AdvancedSettingsDialog::save);
    buttons->addWidget(_confirm);
    layout->addLayout(buttons);
}

int AdvancedSettingsDialog::currentTab() const {
    return _tabs->currentIndex();
}

void AdvancedSettingsDialog::load() {
    _mixedPortValue = _controller->mixedPortText.get();
    _logLevelValue = _controller->logLevel.get();
    _allowLanValue = _controller->allowLan.get();
    AppConfigManager &store = AppConfigManager::getInstance();
    const QString defaultExcludes = SettingsController::defaultRouteExcludes().join(QLatin1Char(','));
    if (!store.initialized()) {
        _tunStackValue = kRecommendedStack;
        _routeExcludeText = defaultExcludes;
        return;
    }
    const AppConfigModel &config = store.config();
    if (config.dns && config.dns->is_object()) {
        const auto &dns = *config.dns;
        _dnsEnabledValue = boolOf(dns, "enable", true);
        _enhancedModeValue = textOf(dns, "enhanced-mode", QStringLiteral("fake-ip"));
        _nameserverText = joinedList(dns, "nameserver").value_or(SettingsController::fallbackNameserverText());
    }
    if (config.tun && config.tun->is_object()) {
        const auto &tun = *config.tun;
        _tunEnabledValue = boolOf(tun, "enable", false);
        _autoRouteValue = boolOf(tun, "auto-route", true);
        _autoDetectInterfaceValue = boolOf(tun, "auto-detect-interface", true);
        _tunStackValue = textOf(tun, "stack", kRecommendedStack);
        _routeExcludeText = joinedList(tun, "inet4-route-exclude-address").value_or(defaultExcludes);
    } else {
        _tunStackValue = kRecommendedStack;
        _routeExcludeText = defaultExcludes;
    }
}

QWidget *AdvancedSettingsDialog::basicTab() {
    QVBoxLayout *layout = nullptr;
    QWidget *tab = scrollingTab(layout);
    QWidget *content = static_cast<QScrollArea *>(tab)->widget();

    layout->addWidget(new ItemTitle(QStringLiteral("Mixed 端口"), QStringLiteral("HTTP 和 SOCKS5 混合端口"), content));
    layout->addSpacing(8);
    _mixedPort = plainField(content);
    _mixedPort->setObjectName(QStringLiteral("mixedPortField"));
    _mixedPort->setAccessibleName(QStringLiteral("Mixed 端口"));
    _mixedPort->setInputMethodHints(Qt::ImhDigitsOnly);
    _mixedPort->setText(_mixedPortValue);
    connect(_mixedPort, &QLineEdit::textEdited, this, [this](const QString &value) { _mixedPortValue = value; });
    layout->addWidget(inputBox(_mixedPort, {}, 12, 14, content));
    layout->addSpacing(24);

    layout->addWidget(new ItemTitle(QStringLiteral("日志级别"), QStringLiteral("设置 Mihomo 的日志输出级别"), content));
    layout->addSpacing(8);
    _logLevel = dropDown(content);
    _logLevel->setObjectName(QStringLiteral("logLevelBox"));
    _logLevel->setAccessibleName(QStringLiteral("日志级别"));
    for (const QString &level : kLogLevels)
        _logLevel->addItem(level, level);
    select(_logLevel, _logLevelValue);
    connect(_logLevel, &QComboBox::activated, this, [this](int index) {
        const QString level = _logLevel->itemData(index).toString();
        _logLevelValue = level.isEmpty() ? QStringLiteral("info") : level;
    });
    layout->addWidget(inputBox(_logLevel, {}, 12, 4, content));
    layout->addSpacing(24);

    _allowLan = switchItem(layout, QStringLiteral("允许局域网访问"), QStringLiteral("允许其他设备通过局域网连接到代理"),
                           _allowLanValue, content);
    connect(_allowLan, &QCheckBox::toggled, this, [this](bool on) { _allowLanValue = on; });
    layout->addStretch(1);
    return tab;
}

QWidget *AdvancedSettingsDialog::dnsTab() {
    QVBoxLayout *layout = nullptr;
    QWidget *tab = scrollingTab(layout);
    QWidget *content = static_cast<QScrollArea *>(tab)->widget();

    _dnsEnabled = switchItem(layout, QStringLiteral("启用DNS"), QStringLiteral("启用内置DNS解析服务"), _dnsEnabledValue, content);
    connect(_dnsEnabled, &QCheckBox::toggled, this, [this](bool on) { _dnsEnabledValue = on; });
    layout->addSpacing(24);

    layout->addWidget(new ItemTitle(QStringLiteral("DNS增强模式"), QStringLiteral("选择DNS工作模式"), content));
    layout->addSpacing(8);
    _enhancedMode = dropDown(content);
    _enhancedMode->setObjectName(QStringLiteral("enhancedModeBox"));
    _enhancedMode->addItem(QStringLiteral("Fake-IP（推荐）"), QStringLiteral("fake-ip"));
    _enhancedMode->addItem(QStringLiteral("Redir-Host"), QStringLiteral("redir-host"));
    select(_enhancedMode, _enhancedModeValue);
    connect(_enhancedMode, &QComboBox::activated, this, [this](int index) {
        const QString mode = _enhancedMode->itemData(index).toString();
        if (!mode.isEmpty())
            _enhancedModeValue = mode;
    });
    layout->addWidget(inputBox(_enhancedMode, {}, 12, 4, content));
    layout->addSpacing(24);

    layout->addWidget(new ItemTitle(QStringLiteral("DNS服务器"), QStringLiteral("多个DNS服务器使用逗号分隔"), content));
    layout->addSpacing(8);
    _nameservers = plainField(content);
    _nameservers->setObjectName(QStringLiteral("nameserverField"));
    _nameservers->setPlaceholderText(QStringLiteral("例如: ") + SettingsController::fallbackNameserverText());
    _nameservers->setText(_nameserverText);
    layout->addWidget(inputBox(_nameservers, {}, 12, 14, content));
    layout->addStretch(1);
    return tab;
}

QWidget *AdvancedSettingsDialog::tunTab() {
    QVBoxLayout *layout = nullptr;
    QWidget *tab = scrollingTab(layout);
    QWidget *content = static_cast<QScrollArea *>(tab)->widget();
    const QColor blue700(0x19, 0x76, 0xD2);

    auto *info = new QFrame(content);
    info->setObjectName(QStringLiteral("tunInfo"));
    info->setAttribute(Qt::WA_StyledBackground);
    info->setStyleSheet(QStringLiteral("#tunInfo { background: #E3F2FD; border: 1px solid #BBDEFB; border-radius: 8px; }"));
    auto *infoRow = new QHBoxLayout(info);
    infoRow->setContentsMargins(12, 12, 12, 12);
    infoRow->addWidget(MaterialIcon::label(0xe33d, 24, blue700, info), 0, Qt::AlignTop);
    infoRow->addSpacing(8);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(4);
    lines->addWidget(TextLabels::coloured(QStringLiteral("当前操作系统: ") + kOs, 14, QFont::Bold, blue700, info));
    lines->addWidget(TextLabels::coloured(QStringLiteral("推荐栈: ") + kRecommendedStack, 14, QFont::Normal, blue700, info));
    lines->addWidget(TextLabels::coloured(QStringLiteral("Windows系统推荐使用gvisor栈，macOS/Linux推荐使用system栈"), 12, QFont::Normal, blue700, info));
    infoRow->addLayout(lines, 1);
    layout->addWidget(info);
    layout->addSpacing(24);

    _tunEnabled = switchItem(layout, QStringLiteral("启用TUN模式"), QStringLiteral("启用TUN网卡模式实现全局透明代理"),
                             _tunEnabledValue, content);
    connect(_tunEnabled, &QCheckBox::toggled, this, [this](bool on) { _tunEnabledValue = on; });
    layout->addSpacing(24);

    layout->addWidget(new ItemTitle(QStringLiteral("TUN栈"),
                                 QStringLiteral("选择TUN设备使用的网络栈（Windows系统推荐gvisor，macOS/Linux推荐system）"), content));
    layout->addSpacing(8);
    _tunStack = dropDown(content);
    _tunStack->setObjectName(QStringLiteral("tunStackBox"));
    _tunStack->addItem(QStringLiteral("系统（推荐） (推荐)"), QStringLiteral("system"));
    _tunStack->addItem(QStringLiteral("Gvisor"), QStringLiteral("gvisor"));
    select(_tunStack, _tunStackValue);
    connect(_tunStack, &QComboBox::activated, this, [this](int index) {
        const QString stack = _tunStack->itemData(index).toString();
        if (!stack.isEmpty())
            _tunStackValue = stack;
    });
    layout->addWidget(inputBox(_tunStack, {}, 12, 4, content));
    layout->addSpacing(24);

    _autoRoute = switchItem(layout, QStringLiteral("自动设置路由"), QStringLiteral("自动配置系统路由表"), _autoRouteValue, content);
    connect(_autoRoute, &QCheckBox::toggled, this, [this](bool on) { _autoRouteValue = on; });
    layout->addSpacing(24);
    _autoDetectInterface = switchItem(layout, QStringLiteral("自动检测接口"), QStringLiteral("自动检测和使用默认网络接口"),
                                      _autoDetectInterfaceValue, content);
    connect(_autoDetectInterface, &QCheckBox::toggled, this, [this](bool on) { _autoDetectInterfaceValue = on; });
    layout->addSpacing(24);

    layout->addWidget(new ItemTitle(QStringLiteral("IPv4路由排除地址"),
                                 QStringLiteral("设置不通过TUN路由的IPv4地址段，多个地址段用逗号分隔（默认：1.0.0.0/8,2.0.0.0/7）"),
                                 content));
    layout->addSpacing(8);
    _routeExcludes = plainField(content);
    _routeExcludes->setObjectName(QStringLiteral("routeExcludeField"));
    _routeExcludes->setPlaceholderText(QStringLiteral("1.0.0.0/8,2.0.0.0/7"));
    _routeExcludes->setText(_routeExcludeText);
    layout->addWidget(inputBox(_routeExcludes, QStringLiteral("border: 1px solid #E0E0E0;"), 12, 8, content));
    layout->addStretch(1);
    return tab;
}

QStringList AdvancedSettingsDialog::splitList(const QString &text) {
    QStringList pieces;
    for (const QString &piece : text.split(QLatin1Char(','))) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty())
            pieces << trimmed;
    }
    return pieces;
}

bool AdvancedSettingsDialog::isIpv4Subnet(const QString &piece) {
    // An address and a prefix length, written as the core reads them: no netmask form
    // ("10.0.0.0/255.0.0.0"), no bare or shortened address ("10/8"), no leading zeros.
    static const QRegularExpression ipv4(
        QStringLiteral("^((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\\.){3}(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])"
                       "/(0|[1-9][0-9]?)$"));
    return ipv4.match(piece).hasMatch() && QHostAddress::parseSubnet(piece).second >= 0;
}

nlohmann::ordered_json AdvancedSettingsDialog::dnsMap() const {
    QStringList resolvers = splitList(_nameservers->text());
    if (resolvers.isEmpty())
        resolvers = SettingsController::fallbackNameservers();
    nlohmann::ordered_json dns = nlohmann::ordered_json::object();
    dns["enable"] = _dnsEnabledValue;
    dns["enhanced-mode"] = _enhancedModeValue.toStdString();
    dns["nameserver"] = jsonList(resolvers);
    return dns;
}

nlohmann::ordered_json AdvancedSettingsDialog::tunMap() const {
    QStringList excludes = splitList(_routeExcludes->text());
    if (excludes.isEmpty())
        excludes = SettingsController::defaultRouteExcludes();
    nlohmann::ordered_json tun = nlohmann::ordered_json::object();
    tun["enable"] = _tunEnabledValue;
    tun["stack"] = _tunStackValue.toStdString();
    tun["auto-route"] = _autoRouteValue;
    tun["auto-detect-interface"] = _autoDetectInterfaceValue;
    tun["inet4-route-exclude-address"] = jsonList(excludes);
    return tun;
}

bool AdvancedSettingsDialog::isOpen() const {
    return !_handle || _handle->isOpen();
}

void AdvancedSettingsDialog::showFault(int tab, QWidget *field, const QString &message) {
    _tabs->setCurrentIndex(tab);
    if (auto *scroll = qobject_cast<QScrollArea *>(_pages->widget(tab)))
        scroll->ensureWidgetVisible(field);
    field->setFocus();
    SnackbarHost::show(QStringLiteral("错误"), message);
}

void AdvancedSettingsDialog::save() {
    if (_confirming)
        return;
    SettingsController &controller = *_controller;
    const std::optional<int> mixedPort = SettingsController::parsePort(_mixedPortValue);
    if (!mixedPort || !SettingsController::parsePort(controller.httpPortText.get()) ||
        !SettingsController::parsePort(controller.socksPortText.get())) {
        SnackbarHost::show(QStringLiteral("错误"), SettingsController::kPortMessage);
        return;
    }
    // Each piece reaches the core's configuration, where one bad entry can fail every load.
    for (const QString &piece : splitList(_routeExcludes->text())) {
        if (!isIpv4Subnet(piece)) {
            showFault(2, _routeExcludes, QStringLiteral("无效的路由排除地址: ") + piece);
            return;
        }
    }
    // The port is checked before anything is handed over or saved: a refused port must leave
    // the file, the page and the dialog's other edits as they are.
    _confirming = true;
    _confirm->setEnabled(false);
    QPointer<AdvancedSettingsDialog> self(this);
    std::shared_ptr<SettingsController> owner = _controller;
    const int port = *mixedPort;
    startDetached(QStringLiteral("检查混合端口"), [self, owner, port]() -> QCoro::Task<void> {
        auto checking = owner->mixedPortRefusal(port);
        const std::optional<QString> refusal = co_await std::move(checking);
        if (self)
            self->finishConfirm(refusal);
    });
}

void AdvancedSettingsDialog::finishConfirm(const std::optional<QString> &refusal) {
    _confirming = false;
    _confirm->setEnabled(true);
    // Closed while the port was checked: the user left without the confirm.
    if (!isOpen())
        return;
    if (refusal) {
        showFault(0, _mixedPort, *refusal);
        return;
    }
    if (_tunEnabledValue && _tunStackValue != kRecommendedStack) {
        SnackbarHost::show(QStringLiteral("提示"),
                           QStringLiteral("您选择的TUN栈(") + _tunStackValue + QStringLiteral(")不是") + kOs +
                               QStringLiteral("系统的推荐设置(") + kRecommendedStack + QStringLiteral(")，可能影响性能"),
                           {QColor(0xFF, 0xEC, 0xB3), QColor(0xFF, 0x6F, 0x00), 5000});
    }
    // The basic tab's values reach the page only now: a cancelled or refused dialog leaves
    // nothing behind for a later save to pick up.
    SettingsController &controller = *_controller;
    controller.mixedPortText.set(_mixedPortValue);
    controller.logLevel.set(_logLevelValue);
    controller.allowLan.set(_allowLanValue);
    std::shared_ptr<SettingsController> owner = _controller;
    nlohmann::ordered_json dns = dnsMap();
    nlohmann::ordered_json tun = tunMap();
    startDetached(QStringLiteral("保存高级设置"), [owner, dns, tun]() -> QCoro::Task<void> {
        co_await owner->updateAdvancedConfig(dns, tun);
    });
    Q_EMIT closeRequested();
}

#include "modules/settings/widgets/SettingsSections.h"

#include "modules/dashboard/widgets/ProxyAddressItem.h"
#include "modules/dashboard/widgets/WidgetTheme.h"
#include "modules/settings/widgets/ItemTitle.h"
#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"
#include "widgets/SnackbarHost.h"
#include "widgets/TextLabels.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// A rounded card on the theme's card colour, 20 of inner space.
QVBoxLayout *card(QWidget *self, int padding, int radius, const QString &border = {}) {
    self->setObjectName(QStringLiteral("settingsCard"));
    self->setAttribute(Qt::WA_StyledBackground);
    self->setStyleSheet(QStringLiteral("#settingsCard { background: %1; border-radius: %2px; %3 }")
                            .arg(AppTheme::css(AppTheme::colors().card))
                            .arg(radius)
                            .arg(border));
    auto *layout = new QVBoxLayout(self);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(0);
    return layout;
}

QHBoxLayout *header(char32_t icon, int iconSize, const QColor &iconColour, int gap, const QString &title,
                    int titleSize, QWidget *parent) {
    auto *row = new QHBoxLayout;
    row->setSpacing(0);
    row->addWidget(MaterialIcon::label(icon, iconSize, iconColour, parent));
    row->addSpacing(gap);
    row->addWidget(TextLabels::coloured(title, titleSize, QFont::Bold, AppTheme::colors().text, parent), 1);
    return row;
}

// Runs onPressed, when there is one, on each click while context lives.
void runOnClick(QPushButton *button, std::function<void()> onPressed, QWidget *context) {
    QObject::connect(button, &QPushButton::clicked, context, [onPressed = std::move(onPressed)] {
        if (onPressed)
            onPressed();
    });
}

QPushButton *raised(const QString &text, const QColor &background, int paddingX, int paddingY, int radius,
                    std::function<void()> onPressed, QWidget *parent) {
    auto *button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(AppTheme::font(14, QFont::Medium));
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: %2px;"
                                         " padding: %3px %4px; font-size: 14px; }")
                              .arg(AppTheme::css(background))
                              .arg(radius)
                              .arg(paddingY)
                              .arg(paddingX));
    runOnClick(button, std::move(onPressed), parent);
    return button;
}

QPushButton *redTextButton(const QString &text, int paddingX, int paddingY, std::function<void()> onPressed,
                           QWidget *parent) {
    auto *button = new QPushButton(text, parent);
    button->setProperty("textButton", true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: #F44336; border: none;"
                                         " padding: %1px %2px; font-size: 14px; }")
                              .arg(paddingY)
                              .arg(paddingX));
    runOnClick(button, std::move(onPressed), parent);
    return button;
}

const QColor kGreen(0x4C, 0xAF, 0x50);
const QColor kRed(0xF4, 0x43, 0x36);
const QColor kAmber(0xFF, 0x6F, 0x00);

} // namespace

PasswordSection::PasswordSection(bool hasPassword, bool sessionOnly, bool leftInKeychain, std::function<void()> onSetPassword,
                                 std::function<void()> onRemovePassword, QWidget *parent)
    : QWidget(parent) {
    const ThemeColors &theme = AppTheme::colors();
    QVBoxLayout *layout = card(this, 20, 8);
    layout->addLayout(header(0xe3b1, 24, theme.icon, 10, QStringLiteral("密码管理"), 20, this));
    layout->addSpacing(24);

    auto *row = new QHBoxLayout;
    auto *status = new QVBoxLayout;
    status->setSpacing(4);
    status->addWidget(TextLabels::coloured(QStringLiteral("应用密码"), 16, QFont::Medium, theme.text, this));
    const QString stateText = hasPassword      ? QStringLiteral("已设置")
                              : leftInKeychain ? kLeftInKeychainStatus
                                               : QStringLiteral("未安装");
    const QColor stateColour = hasPassword ? kGreen : leftInKeychain ? kAmber : kRed;
    auto *state = TextLabels::coloured(stateText, 14, QFont::Normal, stateColour, this);
    state->setObjectName(QStringLiteral("passwordStatus"));
    status->addWidget(state);
    row->addLayout(status, 1);
    if (hasPassword) {
        row->addWidget(redTextButton(QStringLiteral("移除密码"), 16, 12, std::move(onRemovePassword), this));
        row->addSpacing(8);
    }
    row->addWidget(raised(hasPassword ? QStringLiteral("修改密码") : QStringLiteral("安装"), theme.primary, 24, 12, 4,
                          std::move(onSetPassword), this));
    layout->addLayout(row);
    layout->addSpacing(16);
    // What the password really is for: sudo, without asking, for TUN and the core's installation.
    auto *note = TextLabels::coloured(kDescription, 14, QFont::Normal, WidgetTheme::withOpacity(theme.text, 60), this);
    note->setObjectName(QStringLiteral("passwordDescription"));
    layout->addWidget(note);
    if (hasPassword && sessionOnly) {
        layout->addSpacing(8);
        auto *warning = TextLabels::coloured(kSessionOnlyMessage, 14, QFont::Medium, kAmber, this);
        warning->setObjectName(QStringLiteral("passwordSessionOnly"));
        layout->addWidget(warning);
    }
    if (leftInKeychain) {
        layout->addSpacing(8);
        auto *warning = TextLabels::coloured(kLeftInKeychainMessage, 14, QFont::Medium, kAmber, this);
        warning->setObjectName(QStringLiteral("passwordLeftInKeychain"));
        warning->setWordWrap(true);
        layout->addWidget(warning);
    }
}

MihomoSettingsSection::MihomoSettingsSection(OpenDialog openDialog, QWidget *parent) : QWidget(parent) {
    const ThemeColors &theme = AppTheme::colors();
    QVBoxLayout *layout = card(this, 20, 8);
    layout->addLayout(header(0xf325, 24, theme.icon, 10, QStringLiteral("高级配置"), 20, this));
    layout->addSpacing(24);

    struct Row {
        QString title;
        QString description;
        bool hide;
        int tab;
    };
    const Row rows[] = {
        {QStringLiteral("基本配置"), QStringLiteral("配置端口、日志级别等基本设置"), false, 0},
        {QStringLiteral("DNS 配置"), QStringLiteral("配置DNS解析服务器及相关设置"), true, 1},
        {QStringLiteral("TUN 配置"), QStringLiteral("配置TUN虚拟网卡相关设置"), true, 2},
    };
    bool first = true;
    for (const Row &entry : rows) {
        if (!first) {
            // A divider 32 high with a 1-pixel line in its middle.
            auto *divider = new QFrame(this);
            divider->setFixedHeight(1);
            divider->setStyleSheet(QStringLiteral("background: %1;").arg(AppTheme::css(theme.divider)));
            layout->addSpacing(15);
            layout->addWidget(divider);
            layout->addSpacing(16);
        }
        first = false;
        auto *row = new QHBoxLayout;
        row->addWidget(new ItemTitle(entry.title, entry.description, this), 1);
        if (entry.hide) {
            // Shown but inert: there is nothing to hide yet.
            row->addWidget(redTextButton(QStringLiteral("隐藏"), 8, 8, {}, this));
        }
        const int tab = entry.tab;
        row->addWidget(raised(QStringLiteral("设置"), theme.primary, 16, 8, 4, [openDialog, tab] {
            if (openDialog)
                openDialog(tab);
        }, this));
        layout->addLayout(row);
    }
}

ConfigDirectorySection::ConfigDirectorySection(QString path, std::function<void()> onOpenDirectory, QWidget *parent)
    : QWidget(parent) {
    const ThemeColors &theme = AppTheme::colors();
    QVBoxLayout *layout =
        card(this, 16, 16, QStringLiteral("border: 1px solid %1;").arg(AppTheme::css(theme.divider)));
    layout->addLayout(header(0xe2a4, 20, theme.primary, 8, QStringLiteral("应用数据目录"), 16, this));
    layout->addSpacing(16);

    auto *info = new QFrame(this);
    info->setObjectName(QStringLiteral("directoryInfo"));
    info->setAttribute(Qt::WA_StyledBackground);
    info->setStyleSheet(QStringLiteral("#directoryInfo { background: %1; border: 1px solid %2; border-radius: 8px; }")
                            .arg(AppTheme::css(theme.card), AppTheme::css(theme.divider)));
    auto *infoLayout = new QVBoxLayout(info);
    infoLayout->setContentsMargins(12, 12, 12, 12);
    infoLayout->setSpacing(0);
    auto *titleRow = new QHBoxLayout;
    titleRow->addWidget(MaterialIcon::label(0xe33d, 16, theme.primary, info));
    titleRow->addSpacing(8);
    titleRow->addWidget(TextLabels::coloured(QStringLiteral("应用数据目录："), 14, QFont::Medium, theme.text, info), 1);
    infoLayout->addLayout(titleRow);
    infoLayout->addSpacing(8);
    QLabel *pathLabel = TextLabels::path(path, 13, info);
    pathLabel->setObjectName(QStringLiteral("dataDirectoryPath"));
    pathLabel->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(AppTheme::css(theme.text)));
    infoLayout->addWidget(pathLabel);
    infoLayout->addSpacing(12);
    infoLayout->addWidget(TextLabels::coloured(QStringLiteral("此目录包含应用的所有数据文件："), 12, QFont::Medium, WidgetTheme::withOpacity(theme.text, 70), info));
    infoLayout->addSpacing(8);
    auto *entry = new QHBoxLayout;
    entry->setContentsMargins(0, 2, 0, 2);
    entry->addWidget(MaterialIcon::label(0xe57f, 16, theme.primary, info));
    entry->addSpacing(8);
    auto *name = new QLabel(QStringLiteral("configs"), info);
    QFont monoName = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    monoName.setPixelSize(12);
    monoName.setWeight(QFont::Medium);
    name->setFont(monoName);
    name->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(AppTheme::css(theme.text)));
    entry->addWidget(name);
    entry->addSpacing(8);
    entry->addWidget(TextLabels::coloured(QStringLiteral("- 配置文件目录"), 11, QFont::Normal, WidgetTheme::withOpacity(theme.text, 70), info), 1);
    infoLayout->addLayout(entry);
    layout->addWidget(info);
    layout->addSpacing(16);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto iconButton = [this](const QString &text, char32_t icon, const QColor &background, std::function<void()> action) {
        QPushButton *button = raised(text, background, 16, 12, 8, std::move(action), this);
        button->setIcon(MaterialIcon::icon(icon, 18, Qt::white));
        button->setIconSize(QSize(18, 18));
        return button;
    };
    buttons->addWidget(iconButton(QStringLiteral("打开数据目录"), 0xe36c, theme.primary, std::move(onOpenDirectory)), 1);
    buttons->addWidget(iconButton(QStringLiteral("复制路径"), 0xe190, theme.secondary, [path] { copyPathToClipboard(path); }), 1);
    layout->addLayout(buttons);
}

void ConfigDirectorySection::copyPathToClipboard(const QString &path) {
    QGuiApplication::clipboard()->setText(path);
    SnackbarHost::show(QStringLiteral("已复制"), QStringLiteral("应用数据目录路径已复制到剪贴板"), {std::nullopt, std::nullopt, 2000});
}

ProxyAddressesSection::ProxyAddressesSection(Observable<QStringList> &addresses,
                                             std::function<void(const QString &)> onCopy, QWidget *parent)
    : QWidget(parent), _onCopy(std::move(onCopy)) {
    const ThemeColors &theme = AppTheme::colors();
    QVBoxLayout *layout = card(this, 16, 12);
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 26));
    shadow->setOffset(0, 1);
    shadow->setBlurRadius(3);
    setGraphicsEffect(shadow);
    layout->addLayout(header(0xe380, 20, theme.primary, 8, QStringLiteral("代理地址"), 16, this));
    layout->addSpacing(16);
    _list = new QVBoxLayout;
    _list->setSpacing(0);
    layout->addLayout(_list);
    rebuild(addresses.get());
    addresses.subscribe(this, [this, &addresses] { rebuild(addresses.get()); });
}

void ProxyAddressesSection::rebuild(const QStringList &addresses) {
    while (QLayoutItem *item = _list->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (addresses.isEmpty()) {
        auto *empty = TextLabels::coloured(QStringLiteral("没有可用的代理地址"), 14, QFont::Normal, WidgetTheme::withOpacity(AppTheme::colors().text, 60), this);
        empty->setAlignment(Qt::AlignCenter);
        empty->setContentsMargins(0, 16, 0, 16);
        _list->addWidget(empty);
        return;
    }
    for (const QString &address : addresses)
        _list->addWidget(new ProxyAddressItem({address, _onCopy}, this));
}

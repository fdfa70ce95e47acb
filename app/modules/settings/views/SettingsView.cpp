#include "modules/settings/views/SettingsView.h"

#include "foundation/Detached.h"
#include "foundation/PathManager.h"
#include "modules/settings/controllers/SettingsController.h"
#include "modules/settings/views/AdvancedSettingsDialog.h"
#include "modules/settings/widgets/SettingsSections.h"
#include "routes/DependencyContainer.h"
#include "theme/AppTheme.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

SettingsView::SettingsView(QWidget *parent)
    : QWidget(parent), _controller(DependencyContainer::instance().find<SettingsController>()) {
    setObjectName(QStringLiteral("settingsView"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(0);
    auto *title = new QLabel(QStringLiteral("设置"), content);
    title->setFont(AppTheme::font(24, QFont::Bold));
    layout->addWidget(title);
    layout->addSpacing(24);

    _passwordSlot = new QVBoxLayout;
    layout->addLayout(_passwordSlot);
    rebuildPasswordSection();
    _controller->hasPassword.subscribe(this, [this] { rebuildPasswordSection(); });
    _controller->passwordSessionOnly.subscribe(this, [this] { rebuildPasswordSection(); });
    _controller->passwordLeftInKeychain.subscribe(this, [this] { rebuildPasswordSection(); });
    layout->addSpacing(16);

    std::weak_ptr<SettingsController> weak = _controller;
    layout->addWidget(new MihomoSettingsSection([weak](int tab) {
        if (auto controller = weak.lock())
            AdvancedSettingsDialog::open(controller, tab);
    }, content));
    layout->addSpacing(16);
    layout->addWidget(new ConfigDirectorySection(PathManager::getInstance().basePath(), [weak] {
        if (auto controller = weak.lock())
            startDetached(QStringLiteral("打开应用数据目录"), [controller]() -> QCoro::Task<void> {
                co_await controller->openConfigDirectory();
            });
    }, content));
    layout->addSpacing(16);
    layout->addWidget(new ProxyAddressesSection(_controller->proxyAddresses, [weak](const QString &address) {
        if (auto controller = weak.lock())
            controller->copyToClipboard(address);
    }, content));
    layout->addSpacing(24);

    auto *logout = new QPushButton(QStringLiteral("退出登录"), content);
    logout->setObjectName(QStringLiteral("logoutButton"));
    logout->setCursor(Qt::PointingHandCursor);
    logout->setStyleSheet(QStringLiteral("QPushButton { background: #F44336; color: white; border: none; border-radius: 8px;"
                                         " padding: 16px; font-size: 16px; font-weight: bold; }"));
    connect(logout, &QPushButton::clicked, this, [weak] {
        if (auto controller = weak.lock())
            controller->logout();
    });
    layout->addWidget(logout);
    layout->addSpacing(32);
    layout->addStretch(1);
    scroll->setWidget(content);
}

void SettingsView::rebuildPasswordSection() {
    while (QLayoutItem *item = _passwordSlot->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    std::weak_ptr<SettingsController> weak = _controller;
    _passwordSlot->addWidget(new PasswordSection(
        _controller->hasPassword.get(), _controller->passwordSessionOnly.get(), _controller->passwordLeftInKeychain.get(),
        [weak] {
            if (auto controller = weak.lock())
                controller->showChangePasswordDialog();
        },
        [weak] {
            if (auto controller = weak.lock())
                controller->removePassword();
        }));
}

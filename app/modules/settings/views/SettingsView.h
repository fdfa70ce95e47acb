#pragma once

#include <QWidget>

#include <memory>

class QVBoxLayout;
class SettingsController;

// The settings tab: the password card, the advanced configuration card, the data directory, the
// local proxy addresses and "退出登录", in one scrolling column.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(QWidget *parent = nullptr);

private:
    void rebuildPasswordSection();

    std::shared_ptr<SettingsController> _controller;
    QVBoxLayout *_passwordSlot;
};

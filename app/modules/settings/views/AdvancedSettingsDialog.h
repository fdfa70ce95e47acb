#pragma once

#include "widgets/DialogHost.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTabBar;
class SettingsController;

// The advanced core settings: the mixed port, log level and LAN access, and the DNS and TUN maps.
// Every edit stays in the dialog until a confirm passes its checks, the mixed port's occupancy
// among them, which runs while the dialog stays open; only then are the basic values handed to
// the settings page and the whole confirm saved in one write. A refused confirm saves nothing and
// keeps the dialog open on the field at fault. Cancelling drops every edit.
class AdvancedSettingsDialog : public QWidget {
    Q_OBJECT
public:
    // Opens the dialog over the window on tab 0 (basic), 1 (DNS) or 2 (TUN).
    static void open(std::shared_ptr<SettingsController> controller, int initialTab);

    AdvancedSettingsDialog(std::shared_ptr<SettingsController> controller, int initialTab, QWidget *parent = nullptr);

    // What confirming would hand over, built from the dialog's current state: only the keys the
    // dialog has a field for (the page keeps every other stored key).
    nlohmann::ordered_json dnsMap() const;
    nlohmann::ordered_json tunMap() const;

    QTabBar *tabBar() const { return _tabs; }
    int currentTab() const;

    // The route-exclusion and DNS server texts are split at ",", trimmed, empty pieces dropped.
    static QStringList splitList(const QString &text);
    // A route exclusion the field takes: an IPv4 address with a prefix length. The field and the
    // key it is stored under are IPv4 only, so an IPv6 range is refused like any other bad piece.
    static bool isIpv4Subnet(const QString &piece);

Q_SIGNALS:
    // The dialog asks to be closed (cancel, the close icon, a confirm that passed).
    void closeRequested();

private:
    void load();
    void save();
    void finishConfirm(const std::optional<QString> &refusal);
    // Shows the tab holding field, scrolls it into view, focuses it and says what is wrong.
    void showFault(int tab, QWidget *field, const QString &message);
    bool isOpen() const;
    QWidget *basicTab();
    QWidget *dnsTab();
    QWidget *tunTab();

    std::shared_ptr<SettingsController> _controller;
    QTabBar *_tabs;
    QStackedWidget *_pages;
    QPushButton *_confirm = nullptr;
    // Unset for a dialog made outside open(), which counts as open.
    std::optional<DialogHandle> _handle;
    // The mixed port is being checked: further presses of "确定" wait for that answer.
    bool _confirming = false;

    QLineEdit *_mixedPort = nullptr;
    QComboBox *_logLevel = nullptr;
    QCheckBox *_allowLan = nullptr;
    QCheckBox *_dnsEnabled = nullptr;
    QComboBox *_enhancedMode = nullptr;
    QLineEdit *_nameservers = nullptr;
    QCheckBox *_tunEnabled = nullptr;
    QComboBox *_tunStack = nullptr;
    QCheckBox *_autoRoute = nullptr;
    QCheckBox *_autoDetectInterface = nullptr;
    QLineEdit *_routeExcludes = nullptr;

    QString _mixedPortValue;
    QString _logLevelValue;
    bool _allowLanValue = true;
    bool _dnsEnabledValue = true;
    QString _enhancedModeValue = QStringLiteral("fake-ip");
    bool _tunEnabledValue = false;
    bool _autoRouteValue = true;
    bool _autoDetectInterfaceValue = true;
    QString _tunStackValue = QStringLiteral("system");
    QString _nameserverText;
    QString _routeExcludeText;
};

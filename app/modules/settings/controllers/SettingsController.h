#pragma once

#include "foundation/Clock.h"
#include "foundation/Observable.h"
#include "routes/Controller.h"
#include "settings/AppConfigManager.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

// The settings tab: the stored administrator password, the local ports, the core's log level and
// LAN access, the DNS and TUN maps (through the advanced dialog), the data directory, the local
// proxy addresses and signing out. Saving writes the settings file only; the running core takes
// the values at its next configuration.
class SettingsController : public Controller {
    Q_OBJECT
public:
    SettingsController();
    ~SettingsController() override;

    void onInit() override;
    void onClose() override;

    // The texts of the port fields; the advanced dialog hands over its mixed port on confirm.
    Observable<QString> mixedPortText;
    Observable<QString> httpPortText;
    Observable<QString> socksPortText;
    Observable<QString> logLevel{QStringLiteral("info")};
    Observable<bool> allowLan{true};
    // "http 127.0.0.1:<port>" and "socks 127.0.0.1:<port>".
    Observable<QStringList> proxyAddresses;
    Observable<bool> hasPassword{false};
    // The stored password lives for this run only: no keychain answered.
    Observable<bool> passwordSessionOnly{false};
    // A removal the keychain did not confirm: its copy may still be there, and the next start
    // reads it.
    Observable<bool> passwordLeftInKeychain{false};

    QCoro::Task<void> loadSettings();
    QCoro::Task<void> checkPasswordStatus();
    void updateProxyAddresses();
    QCoro::Task<void> saveSettings();
    // The advanced dialog's confirm, once its mixed port passed mixedPortRefusal: the page's
    // ports, log level and LAN access, and the given keys put over the stored "dns" and "tun"
    // maps (stored keys that are not given keep their values), all in one write.
    QCoro::Task<void> updateAdvancedConfig(nlohmann::ordered_json dns, nlohmann::ordered_json tun);
    // Why the mixed port may not be saved, or nothing: a port another program holds, or the
    // controller's. The advanced dialog asks before it closes, so that a refusal keeps it open.
    QCoro::Task<std::optional<QString>> mixedPortRefusal(int port);

    void showChangePasswordDialog();
    void removePassword();
    QCoro::Task<void> openConfigDirectory();
    void copyToClipboard(const QString &address);
    void logout();
    // What "确认" in the sign-out dialog runs: the proxy of the account goes down, the service is
    // told, and whatever it answered the local sign-in state is cleared and "/login" replaces
    // every page. A second call while one runs does nothing.
    QCoro::Task<void> signOut();

    // A port as the user may type it: decimal digits with an optional leading "+" and white space
    // around them, from 1 to 65535. Anything else ("0x50", "8e3", "80.0", "") is refused.
    static std::optional<int> parsePort(const QString &text);
    // The resolvers used when the user gives none: the default settings' own pair.
    static QStringList fallbackNameservers();
    static QString fallbackNameserverText();
    static QStringList defaultRouteExcludes();

    static inline const QString kPortMessage = QStringLiteral("请输入有效的端口号(1-65535)");

private:
    // The three ports, the log level and LAN access the page holds, or nothing when a port field
    // holds no valid port.
    std::optional<AppConfigManager::PartialConfig> pageValues() const;
    QCoro::Task<void> runPasswordDialog();
    QCoro::Task<void> runRemovePasswordDialog();
    QCoro::Task<void> showOpenDirectoryFailure(QString path);

    std::unique_ptr<ClockTimer> _initialLoad;
    bool _passwordDialogOpen = false;
    bool _logoutRunning = false;
};

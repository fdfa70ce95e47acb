#pragma once

#include "foundation/Observable.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QVBoxLayout;

// The four cards of the settings tab. They keep no state of their own: they show what the page
// hands them and call back.

// The stored administrator password: its status and the set/change and remove buttons, and a
// warning when it is kept for this run only.
class PasswordSection : public QWidget {
    Q_OBJECT
public:
    // leftInKeychain: a removal the keychain did not confirm, so its copy may still be read at
    // the next start.
    PasswordSection(bool hasPassword, bool sessionOnly, bool leftInKeychain, std::function<void()> onSetPassword,
                    std::function<void()> onRemovePassword, QWidget *parent = nullptr);

    static inline const QString kDescription = QStringLiteral("用于开启TUN模式和安装内核的管理员密码，保存在系统钥匙串中");
    // Shown while the keychain refused the password and it is kept for this run only.
    static inline const QString kSessionOnlyMessage = QStringLiteral("密码仅在本次运行中保存");
    // Shown after a removal the keychain refused.
    static inline const QString kLeftInKeychainMessage =
        QStringLiteral("移除失败：密码仍保存在系统钥匙串中，下次启动时仍会使用");
    static inline const QString kLeftInKeychainStatus = QStringLiteral("仍在钥匙串中");
};

// "高级配置": the three rows that open the advanced core settings dialog on their tab.
class MihomoSettingsSection : public QWidget {
    Q_OBJECT
public:
    // Each "设置" opens the dialog on its tab through this.
    using OpenDialog = std::function<void(int tab)>;
    explicit MihomoSettingsSection(OpenDialog openDialog, QWidget *parent = nullptr);
};

// The app's data directory with "打开数据目录" and "复制路径".
class ConfigDirectorySection : public QWidget {
    Q_OBJECT
public:
    ConfigDirectorySection(QString path, std::function<void()> onOpenDirectory, QWidget *parent = nullptr);

    // Copies the path (whether or not the directory exists) and says so for 2 s.
    static void copyPathToClipboard(const QString &path);
};

// The local proxy addresses, one copyable row each; follows the list as it changes.
class ProxyAddressesSection : public QWidget {
    Q_OBJECT
public:
    ProxyAddressesSection(Observable<QStringList> &addresses, std::function<void(const QString &)> onCopy,
                          QWidget *parent = nullptr);

private:
    void rebuild(const QStringList &addresses);

    std::function<void(const QString &)> _onCopy;
    QVBoxLayout *_list;
};

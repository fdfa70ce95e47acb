#pragma once

#include "models/SysConfigModel.h"
#include "models/UserModel.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class DashboardController;

// The account card and its link tiles: the account fetched from the service and shown as the
// card's figures, and the service's web pages (recharge, referral, support, tutorial) opened in
// the browser, the first three signed in with the stored credentials.
class AccountCard {
public:
    explicit AccountCard(DashboardController &dashboard);

    // Fetches the account and fills the card; true when the fetch succeeded.
    QCoro::Task<bool> fetchUserInfo();
    void refreshUserInfo();

    void rechargeAccount();
    void shareReferralLink();
    void contactSupport();
    void showTutorial();
    void openUrl(const QString &url);

    static QString formatBytes(qint64 bytes);
    static QString usagePercent(qint64 used, qint64 quota);
    static QString withCredentials(const QString &link, const QString &email, const QString &password);

private:
    // One link tile: what it logs, which field of the system configuration it opens, and whether
    // the stored credentials go with it.
    struct Link {
        QString logLine;
        std::optional<QString> SysConfigModel::*field;
        bool withCredentials;
        QString title;
        QString missingMessage;
    };

    // Fills the card from the account; true when it had a figure to show (a readable expiry, the
    // traffic figures).
    bool updateUserCard(const UserModel &user);
    void openLink(const Link &link);
    void openUrlLogged(const QString &url, const QString &shownUrl);

    DashboardController &_dashboard;
    // An answer has filled the card's figures since the start.
    bool _cardFilled = false;
};

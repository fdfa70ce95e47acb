#include "modules/dashboard/controllers/AccountCard.h"

#include "desktop/WebLink.h"
#include "foundation/AppLogger.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "network/ApiService.h"
#include "settings/AppConfigManager.h"
#include "settings/SharedPreferencesUtil.h"

#include <QDesktopServices>
#include <QPointer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

using Json = nlohmann::ordered_json;

// A used-traffic figure: an integer unchanged, another number truncated, a decimal text parsed;
// anything else counts 0. Text that does not parse is logged with logPrefix.
qint64 trafficValue(const Json &value, const QString &logPrefix) {
    if (value.is_number_integer())
        return value.is_number_unsigned() ? static_cast<qint64>(std::min<std::uint64_t>(value.get<std::uint64_t>(),
                                                                                         std::numeric_limits<qint64>::max()))
                                          : value.get<qint64>();
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (v >= 9.2e18)
            return std::numeric_limits<qint64>::max();
        if (v <= -9.2e18)
            return std::numeric_limits<qint64>::min();
        return static_cast<qint64>(v);
    }
    if (value.is_string()) {
        const QString text = QString::fromStdString(value.get<std::string>());
        bool ok = false;
        const qint64 parsed = text.trimmed().toLongLong(&ok);
        if (ok)
            return parsed;
        AppLogger::getInstance().error(logPrefix + text);
    }
    return 0;
}

// 2^50 bytes: a quota above it means "no limit".
constexpr qint64 kUnlimitedQuota = qint64(1) << 50;

struct Quota {
    qint64 bytes = 0;
    bool unlimited = false;
};

// The quota: an integer unchanged, another number truncated, text as an integer of any size
// (compared with 2^50 by its digits, so no text overflows); unparsable text counts 0.
Quota quotaValue(const Json &value) {
    if (value.is_number()) {
        const qint64 bytes = trafficValue(value, {});
        return {bytes, bytes > kUnlimitedQuota};
    }
    if (!value.is_string())
        return {};
    QString text = QString::fromStdString(value.get<std::string>()).trimmed();
    bool negative = false;
    if (text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-'))) {
        negative = text.startsWith(QLatin1Char('-'));
        text.remove(0, 1);
    }
    if (text.isEmpty() || !std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return {};
    while (text.size() > 1 && text.startsWith(QLatin1Char('0')))
        text.remove(0, 1);
    // Past 18 digits the value no longer fits; it is far beyond 2^50 either way.
    if (text.size() > 18)
        return negative ? Quota{std::numeric_limits<qint64>::min(), false} : Quota{0, true};
    const qint64 magnitude = text.toLongLong();
    const qint64 bytes = negative ? -magnitude : magnitude;
    return {bytes, bytes > kUnlimitedQuota};
}

} // namespace

AccountCard::AccountCard(DashboardController &dashboard) : _dashboard(dashboard) {}

// ---------------------------------------------------------------------------------------------
// The card

QCoro::Task<bool> AccountCard::fetchUserInfo() {
    QPointer<DashboardController> self(&_dashboard);
    DashboardController &d = _dashboard;
    d.isLoadingUserInfo.set(true);
    d.addLog(QStringLiteral("正在获取用户信息..."));
    try {
        UserModel user = co_await ApiService::instance().fetchUserInfo();
        if (!self)
            co_return false;
        d.userInfo.set(user);
        updateUserCard(user);
        d.addLog(QStringLiteral("用户信息获取成功"));
        d.isLoadingUserInfo.set(false);
        co_return true;
    } catch (...) {
        if (!self)
            co_return false;
        d.isLoadingUserInfo.set(false);
        d.addLog(QStringLiteral("获取用户信息失败: ") + errorText(std::current_exception()));
        d.showSnackbar(QStringLiteral("错误"), QStringLiteral("获取用户信息失败，请重试"));
        co_return false;
    }
}

void AccountCard::refreshUserInfo() {
    _dashboard.addLog(QStringLiteral("刷新用户信息"));
    startDetached(QStringLiteral("DashboardController::refreshUserInfo"), [this] {
        return [](AccountCard *card, QPointer<DashboardController> self) -> QCoro::Task<void> {
            const bool fetched = co_await card->fetchUserInfo();
            // Only a fetch that worked is worth announcing; a failure has shown its own error.
            if (self && fetched)
                self->showSnackbar(QStringLiteral("刷新"), QStringLiteral("用户信息已刷新"));
        }(this, &_dashboard);
    });
}

void AccountCard::updateUserCard(const UserModel &user) {
    DashboardController &d = _dashboard;
    try {
        if (user.account && !user.account->isEmpty())
            d.userEmail.set(*user.account);
        if (user.expired_at)
            d.expireTime.set(*user.expired_at);
        if (!user.transfer_enable || !user.u || !user.d)
            return;
        const qint64 up = trafficValue(*user.u, QStringLiteral("无法解析上传流量数据: "));
        const qint64 down = trafficValue(*user.d, QStringLiteral("无法解析下载流量数据: "));
        const qint64 used = (up > 0 && down > std::numeric_limits<qint64>::max() - up) ? std::numeric_limits<qint64>::max()
                                                                                         : up + down;
        const Quota quota = quotaValue(*user.transfer_enable);
        d.usedTraffic.set(formatBytes(used));
        d.totalTraffic.set(quota.unlimited ? QStringLiteral("无限制") : formatBytes(quota.bytes));
        d.trafficUsagePercent.set(quota.unlimited ? QStringLiteral("0.1%") : usagePercent(used, quota.bytes));
    } catch (...) {
        AppLogger::getInstance().error(QStringLiteral("更新用户信息显示时出错: ") + errorText(std::current_exception()));
    }
}

QString AccountCard::formatBytes(qint64 bytes) {
    if (bytes <= 0)
        return QStringLiteral("0 B");
    static const char *const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    int divisions = 0;
    while (value >= 1024 && divisions < 5) {
        value /= 1024;
        ++divisions;
    }
    if (divisions == 0)
        return QString::number(bytes) + QStringLiteral(" B");
    return QString::number(value, 'f', 2) + QLatin1Char(' ') + QLatin1String(kUnits[divisions - 1]);
}

QString AccountCard::usagePercent(qint64 used, qint64 quota) {
    if (quota <= 0)
        return QStringLiteral("0.0%");
    return QString::number(static_cast<double>(used) / static_cast<double>(quota) * 100.0, 'f', 1) +
           QLatin1Char('%');
}

// ---------------------------------------------------------------------------------------------
// Links

QString AccountCard::withCredentials(const QString &link, const QString &email, const QString &password) {
    if (email.isEmpty() || password.isEmpty())
        return link;
    const QChar joiner = link.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?');
    return link + joiner + QStringLiteral("email=") + QString::fromUtf8(QUrl::toPercentEncoding(email)) +
           QStringLiteral("&password=") + QString::fromUtf8(QUrl::toPercentEncoding(password));
}

void AccountCard::rechargeAccount() {
    openLink({QStringLiteral("点击了充值续费"), &SysConfigModel::user_buy, true, QStringLiteral("充值续费"),
              QStringLiteral("充值链接未找到，请重新登录")});
}

void AccountCard::shareReferralLink() {
    openLink({QStringLiteral("点击了推广地址"), &SysConfigModel::affurl, true, QStringLiteral("推广地址"),
              QStringLiteral("推广链接未找到，请重新登录")});
}

void AccountCard::contactSupport() {
    openLink({QStringLiteral("点击了在线客服"), &SysConfigModel::user_ticket, true, QStringLiteral("在线客服"),
              QStringLiteral("客服链接未找到，请重新登录")});
}

void AccountCard::showTutorial() {
    openLink({QStringLiteral("点击了使用教程"), &SysConfigModel::user_tutorial, false, QStringLiteral("使用教程"),
              QStringLiteral("教程链接未找到，请重新登录")});
}

void AccountCard::openLink(const Link &link) {
    _dashboard.addLog(link.logLine);
    const std::optional<SysConfigModel> config = AppConfigManager::getInstance().getSysConfig();
    const std::optional<QString> url = config ? (*config).*(link.field) : std::nullopt;
    if (!url || url->isEmpty()) {
        _dashboard.showSnackbar(link.title, link.missingMessage);
        return;
    }
    if (!link.withCredentials) {
        openUrl(*url);
        return;
    }
    startDetached(QStringLiteral("DashboardController::openLink"), [this, target = *url] {
        return [](AccountCard *card, QPointer<DashboardController> self, QString target) -> QCoro::Task<void> {
            auto &preferences = SharedPreferencesUtil::instance();
            const QString emailKey = SharedPreferencesUtil::kUserEmail;
            const QString passwordKey = SharedPreferencesUtil::kUserPassword;
            const std::optional<QString> email = co_await preferences.getString(emailKey);
            const std::optional<QString> password = co_await preferences.getString(passwordKey);
            if (!self)
                co_return;
            const QString e = email.value_or(QString());
            const QString p = password.value_or(QString());
            self->addLog(QStringLiteral("正在打开链接(带认证参数)"));
            const QString full = withCredentials(target, e, p);
            // The on-screen log never shows the password; it is the last value of the link.
            const QString shown = full == target ? full
                                                 : full.chopped(QUrl::toPercentEncoding(p).size()) + QStringLiteral("***");
            card->openUrlLogged(full, shown);
        }(this, &_dashboard, target);
    });
}

void AccountCard::openUrl(const QString &url) {
    openUrlLogged(url, url);
}

void AccountCard::openUrlLogged(const QString &url, const QString &shownUrl) {
    DashboardController &d = _dashboard;
    d.addLog(QStringLiteral("正在打开链接: ") + shownUrl);
    try {
        // Only web pages go to the browser, and only to the host they show: a link of the service
        // must not open a file or an app, nor hand the credentials it carries to another host.
        const std::optional<QUrl> parsed = WebLink::parse(url);
        if (!parsed || !QDesktopServices::openUrl(*parsed)) {
            d.addLog(QStringLiteral("无法打开链接: ") + shownUrl);
            d.showSnackbar(QStringLiteral("错误"), QStringLiteral("无法打开链接"));
        }
    } catch (...) {
        d.addLog(QStringLiteral("打开链接时出错: ") + errorText(std::current_exception()));
        d.showSnackbar(QStringLiteral("错误"), QStringLiteral("打开链接时出错"));
    }
}

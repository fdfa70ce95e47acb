#include "modules/dashboard/controllers/AccountCard.h"

#include "desktop/WebLink.h"
#include "foundation/AppLogger.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"
#include "models/JsonReader.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/dashboard/controllers/DashboardFormat.h"
#include "network/ApiService.h"
#include "settings/AppConfigManager.h"
#include "settings/SharedPreferencesUtil.h"

#include <QDesktopServices>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

using Json = nlohmann::ordered_json;

constexpr qint64 kLargest = std::numeric_limits<qint64>::max();

// A figure of bytes as the service sent it: an integer unchanged, another number truncated (one
// past 64 bits counts as the largest), a decimal text parsed. Nothing for any other value, for
// text that does not parse, and for a figure below zero: no traffic is negative.
std::optional<qint64> byteFigure(const Json &value) {
    if (value.is_number_unsigned())
        return static_cast<qint64>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kLargest));
    if (value.is_number_integer()) {
        const qint64 bytes = value.get<qint64>();
        return bytes < 0 ? std::nullopt : std::optional<qint64>(bytes);
    }
    if (value.is_number_float()) {
        const double bytes = value.get<double>();
        // Written so that NaN answers nothing too; 2^63 is the first double past the range.
        if (!(bytes > -1.0))
            return std::nullopt;
        if (bytes >= 9223372036854775808.0)
            return kLargest;
        return static_cast<qint64>(bytes);
    }
    if (value.is_string()) {
        bool ok = false;
        const qint64 bytes = QString::fromStdString(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok && bytes >= 0)
            return bytes;
    }
    return std::nullopt;
}

// A used-traffic figure; anything that is no figure counts 0, and a number or a text that is
// none is logged with logPrefix.
qint64 trafficValue(const Json &value, const QString &logPrefix) {
    if (const std::optional<qint64> bytes = byteFigure(value))
        return *bytes;
    if (value.is_string() || value.is_number())
        AppLogger::getInstance().error(logPrefix + dashboard::jsonText(value));
    return 0;
}

// The largest share of the quota the card shows as a figure.
constexpr double kLargestShownPercent = 999.9;

// 2^50 bytes: a quota above it means "no limit".
constexpr qint64 kUnlimitedQuota = qint64(1) << 50;

struct Quota {
    qint64 bytes = 0;
    bool unlimited = false;
};

// The quota: a figure as above, text as an integer of any size (compared with 2^50 by its
// digits, so no text overflows); anything else, a negative quota included, counts 0.
Quota quotaValue(const Json &value) {
    if (value.is_number()) {
        const qint64 bytes = byteFigure(value).value_or(0);
        return {bytes, bytes > kUnlimitedQuota};
    }
    if (!value.is_string())
        return {};
    QString text = QString::fromStdString(value.get<std::string>()).trimmed();
    if (text.startsWith(QLatin1Char('-')))
        return {};
    if (text.startsWith(QLatin1Char('+')))
        text.remove(0, 1);
    if (text.isEmpty() || !std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return {};
    while (text.size() > 1 && text.startsWith(QLatin1Char('0')))
        text.remove(0, 1);
    // Past 18 digits the value no longer fits; it is far beyond 2^50 either way.
    if (text.size() > 18)
        return {0, true};
    const qint64 bytes = text.toLongLong();
    return {bytes, bytes > kUnlimitedQuota};
}

// The expiry as the client read it: "yyyy-MM-dd" for a date alone, "yyyy-MM-dd HH:mm:ss" for a
// date and time (turned into local time when the service named a zone); nothing for a text
// that is no date, which is not shown.
std::optional<QString> readExpiry(const QString &sent) {
    const QString text = sent.trimmed();
    static const QRegularExpression dateAlone(QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})$)"));
    if (const auto match = dateAlone.match(text); match.hasMatch()) {
        const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
        if (date.isValid() && date.year() >= 1)
            return date.toString(QStringLiteral("yyyy-MM-dd"));
        return std::nullopt;
    }
    const std::optional<QDateTime> read = JsonReader::parseDateTime(text);
    if (!read || read->date().year() < 1)
        return std::nullopt;
    const QDateTime local = read->timeSpec() == Qt::LocalTime ? *read : read->toLocalTime();
    return local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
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
        // An answer that gives the card nothing to show is a bad answer all the same.
        if (updateUserCard(user))
            _cardFilled = true;
        d.accountUnavailable.set(!_cardFilled);
        d.addLog(QStringLiteral("用户信息获取成功"));
        d.isLoadingUserInfo.set(false);
        co_return true;
    } catch (...) {
        if (!self)
            co_return false;
        // Figures an earlier answer filled in stay; a card that never had any says why.
        d.accountUnavailable.set(!_cardFilled);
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

bool AccountCard::updateUserCard(const UserModel &user) {
    DashboardController &d = _dashboard;
    try {
        if (user.account && !user.account->isEmpty())
            d.userEmail.set(*user.account);
        std::optional<QString> expiry;
        if (user.expired_at) {
            expiry = readExpiry(*user.expired_at);
            if (!expiry)
                AppLogger::getInstance().error(QStringLiteral("无法解析到期时间: ") + *user.expired_at);
        }
        struct Traffic {
            QString used, total, percent;
        };
        std::optional<Traffic> traffic;
        if (user.transfer_enable && user.u && user.d) {
            const qint64 up = trafficValue(*user.u, QStringLiteral("无法解析上传流量数据: "));
            const qint64 down = trafficValue(*user.d, QStringLiteral("无法解析下载流量数据: "));
            // Both are at least 0: only a sum past the largest figure is to be kept from overflowing.
            const qint64 used = up > kLargest - down ? kLargest : up + down;
            const Quota quota = quotaValue(*user.transfer_enable);
            traffic = Traffic{formatBytes(used), quota.unlimited ? QStringLiteral("无限制") : formatBytes(quota.bytes),
                              quota.unlimited ? QStringLiteral("0.1%") : usagePercent(used, quota.bytes)};
        }
        // An answer without a figure is a bad answer, and what an earlier one showed stays. One
        // with figures is the account as it is now: a figure it lacks is shown as unknown rather
        // than left at what an earlier answer said.
        if (!expiry && !traffic)
            return false;
        d.expireTime.set(expiry.value_or(QString()));
        d.usedTraffic.set(traffic ? traffic->used : QString());
        d.totalTraffic.set(traffic ? traffic->total : QString());
        d.trafficUsagePercent.set(traffic ? traffic->percent : QString());
        return true;
    } catch (...) {
        AppLogger::getInstance().error(QStringLiteral("更新用户信息显示时出错: ") + errorText(std::current_exception()));
    }
    return false;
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
    const double percent = static_cast<double>(used) / static_cast<double>(quota) * 100.0;
    const QString shown = QString::number(percent, 'f', 1);
    // A share of a thousand per cent or more says nothing more than "far over the quota", and
    // the figures of an odd answer run to 22 digits; the card says only that it is past 999%.
    if (shown.toDouble() > kLargestShownPercent)
        return QStringLiteral(">999%");
    return shown + QLatin1Char('%');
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

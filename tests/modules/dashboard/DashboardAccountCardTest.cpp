#include "support/DashboardControllerFixture.h"
#include "support/ScopedTimeZone.h"

#include <tuple>

// The account card the dashboard controller fills, and the figures it shows.

namespace {

using Json = nlohmann::ordered_json;

// ---- account card ----

TEST_F(DashboardControllerTest, TheAccountCardShowsTheQuotaAndItsShare) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char *name;
        Json transfer, u, d;
        QString used, total, percent;
    };
    const std::vector<Case> cases = {
        {"integers", 16384, 512, 512, QStringLiteral("1.00 KB"), QStringLiteral("16.00 KB"), QStringLiteral("6.3%")},
        {"2^50 as text is a quota", "1125899906842624", 0, 1024, QStringLiteral("1.00 KB"), QStringLiteral("1.00 PB"),
         QStringLiteral("0.0%")},
        {"2^50 + 1 as text is unlimited", "1125899906842625", 1024, 0, QStringLiteral("1.00 KB"), QStringLiteral("无限制"),
         QStringLiteral("0.1%")},
        {"text past 64 bits is unlimited", "99999999999999999999999", 0, 0, QStringLiteral("0 B"), QStringLiteral("无限制"),
         QStringLiteral("0.1%")},
        {"unparsable upload counts 0", 2048, "u", "1024", QStringLiteral("1.00 KB"), QStringLiteral("2.00 KB"),
         QStringLiteral("50.0%")},
        {"fractions are truncated", 4096.9, 1024.7, 0, QStringLiteral("1.00 KB"), QStringLiteral("4.00 KB"),
         QStringLiteral("25.0%")},
        {"zero quota", 0, 100, 0, QStringLiteral("100 B"), QStringLiteral("0 B"), QStringLiteral("0.0%")},
        // No traffic is negative: such a figure counts 0, as text that does not parse does, and
        // no sum, share or unit of outside numbers may overflow (the sanitizer build halts on it).
        {"-2^63 both ways", 16384, kMin, kMin, QStringLiteral("0 B"), QStringLiteral("16.00 KB"), QStringLiteral("0.0%")},
        {"negative upload", 2048, -1024, 1024, QStringLiteral("1.00 KB"), QStringLiteral("2.00 KB"), QStringLiteral("50.0%")},
        {"negative text", 1024, "-9223372036854775808", "512", QStringLiteral("512 B"), QStringLiteral("1.00 KB"),
         QStringLiteral("50.0%")},
        {"negative fractions", 1024, -0.5, -1e300, QStringLiteral("0 B"), QStringLiteral("1.00 KB"), QStringLiteral("0.0%")},
        {"negative quota", -1, 100, 0, QStringLiteral("100 B"), QStringLiteral("0 B"), QStringLiteral("0.0%")},
        {"-2^63 quota", kMin, 100, 0, QStringLiteral("100 B"), QStringLiteral("0 B"), QStringLiteral("0.0%")},
        {"negative quota text", "-99999999999999999999999", 100, 0, QStringLiteral("100 B"), QStringLiteral("0 B"),
         QStringLiteral("0.0%")},
        // A share past 999.9% is shown as no more than past 999%.
        {"largest both ways", "1125899906842624", kMax, kMax, QStringLiteral("8192.00 PB"), QStringLiteral("1.00 PB"),
         QStringLiteral(">999%")},
        {"largest as text", 1024, "9223372036854775807", "9223372036854775807", QStringLiteral("8192.00 PB"),
         QStringLiteral("1.00 KB"), QStringLiteral(">999%")},
        {"past 64 bits", 1e300, 1e19, 18446744073709551615ull, QStringLiteral("8192.00 PB"), QStringLiteral("无限制"),
         QStringLiteral("0.1%")},
    };
    for (const Case &row : cases) {
        service.setRecord(QStringLiteral("userinfo"), Json{{"account", "vip@example.com"},
                                                           {"expired_at", "2026-12-31"},
                                                           {"transfer_enable", row.transfer},
                                                           {"u", row.u},
                                                           {"d", row.d}});
        ASSERT_TRUE(runOnVirtualTime(clock, c().fetchUserInfo())) << row.name << dump().toStdString();
        EXPECT_EQ(c().usedTraffic(), row.used) << row.name;
        EXPECT_EQ(c().totalTraffic(), row.total) << row.name;
        EXPECT_EQ(c().trafficUsagePercent(), row.percent) << row.name;
        EXPECT_EQ(c().userEmail(), QStringLiteral("vip@example.com"));
        EXPECT_EQ(c().expireTime(), QStringLiteral("2026-12-31"));
        EXPECT_FALSE(c().isLoadingUserInfo());
    }
}

// The expiry is shown as the client read it, in local time; a text that is no date, or a time
// at an offset no place has, is not shown, as a missing one is not. The rows run in a zone of
// their own: on a machine in UTC a time left in UTC would pass as converted.
TEST_F(DashboardControllerTest, TheExpiryShowsOnlyADateTheClientRead) {
    const ScopedTimeZone zone("Asia/Shanghai");
    struct Case {
        const char *sent;
        QString shown;  // empty: nothing is shown
    };
    const std::vector<Case> cases = {
        {"2026-12-31", QStringLiteral("2026-12-31")},
        {"2026-12-31 23:59:59", QStringLiteral("2026-12-31 23:59:59")},
        {" 2026-12-31T23:59 ", QStringLiteral("2026-12-31 23:59:00")},
        {"2026-06-30T16:00:00.123456789Z", QStringLiteral("2026-07-01 00:00:00")},
        {"2026-06-30T23:00:00+14:00", QStringLiteral("2026-06-30 17:00:00")},
        {"2026-06-30T00:00:00-14:00", QStringLiteral("2026-06-30 22:00:00")},
        {"2026-06-30T12:00:00+99:99", {}},
        {"2026-06-30T12:00:00+14:01", {}},
        {"2026-06-30T12:00:00+09:60", {}},
        {"2026-12-31t23:59:59z", {}},
        {"2026-12-31 23:59:60", {}},
        {"2026-12-31T24:00:00", {}},
        {"20261231T235959Z", {}},
        {"1798732799", {}},
        {"2026-13-45 25:61:61", {}},
        {"2026-02-30", {}},
        {"0000-01-01", {}},
        {"明天", {}},
        {"", {}},
    };
    for (const Case &row : cases) {
        c().expireTime.set(QString());
        service.setRecord(QStringLiteral("userinfo"), Json{{"account", "vip@example.com"}, {"expired_at", row.sent}});
        ASSERT_TRUE(runOnVirtualTime(clock, c().fetchUserInfo())) << row.sent;
        EXPECT_EQ(c().expireTime(), row.shown) << row.sent;
    }
    EXPECT_TRUE(appLogged(QStringLiteral("无法解析到期时间: 2026-13-45 25:61:61")));
    EXPECT_TRUE(appLogged(QStringLiteral("无法解析到期时间: 2026-06-30T12:00:00+99:99")));
}

// The card shows the account as the latest answer with a figure has it: a figure that answer
// lacks, or that does not read, is unknown, not the one an earlier answer sent. An answer without
// any figure is a bad one and leaves the card as it was.
TEST_F(DashboardControllerTest, AFigureTheLatestAnswerLacksIsUnknownNotAnEarlierOne) {
    const Json traffic = {{"transfer_enable", 1024}, {"u", 0}, {"d", 512}};
    struct Step {
        const char *name;
        Json answer;
        QString expiry, used;
    };
    Json expiryOnly = {{"account", "vip@example.com"}, {"expired_at", "2026-12-31"}};
    Json full = expiryOnly;
    full.update(traffic);
    Json unreadableExpiry = full;
    unreadableExpiry["expired_at"] = "2026-12-31T12:00:00+99:99";
    Json noExpiry = traffic;
    const std::vector<Step> steps = {
        {"everything", full, QStringLiteral("2026-12-31"), QStringLiteral("512 B")},
        {"an expiry that does not read", unreadableExpiry, QString(), QStringLiteral("512 B")},
        {"everything again", full, QStringLiteral("2026-12-31"), QStringLiteral("512 B")},
        {"no expiry", noExpiry, QString(), QStringLiteral("512 B")},
        {"everything once more", full, QStringLiteral("2026-12-31"), QStringLiteral("512 B")},
        {"no traffic", expiryOnly, QStringLiteral("2026-12-31"), QString()},
        {"everything at last", full, QStringLiteral("2026-12-31"), QStringLiteral("512 B")},
        {"no figure at all", Json{{"account", "vip@example.com"}, {"expired_at", "明天"}}, QStringLiteral("2026-12-31"),
         QStringLiteral("512 B")},
    };
    for (const Step &step : steps) {
        service.setRecord(QStringLiteral("userinfo"), step.answer);
        ASSERT_TRUE(runOnVirtualTime(clock, c().fetchUserInfo())) << step.name;
        EXPECT_EQ(c().expireTime(), step.expiry) << step.name;
        EXPECT_EQ(c().usedTraffic(), step.used) << step.name;
        EXPECT_EQ(c().totalTraffic().isEmpty(), step.used.isEmpty()) << step.name;
        EXPECT_EQ(c().trafficUsagePercent().isEmpty(), step.used.isEmpty()) << step.name;
        EXPECT_FALSE(c().accountUnavailable()) << step.name;
    }
}

// A bad account answer, or none, leaves the card without figures: it says so, until an answer
// fills them; a failed refresh keeps what an earlier answer showed.
TEST_F(DashboardControllerTest, AnAccountThatCouldNotBeLoadedIsSaidSo) {
    const Json good = {{"account", "vip@example.com"}, {"expired_at", "2026-12-31"}, {"transfer_enable", 1024},
                       {"u", 0}, {"d", 512}};
    struct Step {
        const char *name;
        std::optional<Json> answer;  // nothing: the service fails
        bool fetched;
        bool unavailable;
    };
    const std::vector<Step> steps = {
        {"a field of the wrong type", Json{{"account", 5}}, false, true},
        {"no figure to show", Json{{"account", "vip@example.com"}, {"expired_at", "明天"}}, true, true},
        {"a good answer", good, true, false},
        {"a failed refresh", std::nullopt, false, false},
        {"an empty answer after a good one", Json::object(), true, false},
    };
    EXPECT_FALSE(c().accountUnavailable());
    for (const Step &step : steps) {
        if (step.answer) {
            service.fault(-1, QStringLiteral("/api/client/v4/userinfo"), QStringLiteral("none"));
            service.setRecord(QStringLiteral("userinfo"), *step.answer);
        } else {
            service.fault(-1, QStringLiteral("/api/client/v4/userinfo"), QStringLiteral("status500"));
        }
        EXPECT_EQ(runOnVirtualTime(clock, c().fetchUserInfo()), step.fetched) << step.name;
        EXPECT_EQ(c().accountUnavailable(), step.unavailable) << step.name;
    }
    EXPECT_EQ(c().usedTraffic(), QStringLiteral("512 B"));
    EXPECT_EQ(c().expireTime(), QStringLiteral("2026-12-31"));
}

TEST_F(DashboardControllerTest, AFailedAccountFetchStillEndsTheStartUpLoad) {
    service.fault(-1, QStringLiteral("/api/client/v4/userinfo"), QStringLiteral("status500"));
    c().onInit();
    ASSERT_TRUE(driveUntil([&] { return !c().isInitializing(); }, 3000)) << dump().toStdString();
    EXPECT_TRUE(logged(QStringLiteral("已从登录信息中获取用户数据")));
    EXPECT_EQ(c().userEmail(), kEmail);
    EXPECT_TRUE(logMessages().filter(QStringLiteral("获取用户信息失败: ")).size() == 1) << dump().toStdString();
    EXPECT_FALSE(c().isLoadingUserInfo());
    EXPECT_TRUE(c().accountUnavailable());
    EXPECT_TRUE(logged(QStringLiteral("应用初始化完成")));
}

TEST_F(DashboardControllerTest, WithoutASignInTheStartUpLoadAsksToSignIn) {
    store().clearLoginInfo();
    c().onInit();
    ASSERT_TRUE(driveUntil([&] { return !c().isInitializing(); })) << dump().toStdString();
    EXPECT_TRUE(logged(QStringLiteral("登录信息不存在，请重新登录")));
    EXPECT_FALSE(c().userInfo().has_value());
    EXPECT_TRUE(logged(QStringLiteral("应用初始化完成")));
}

// ---- figures ----

TEST(DashboardFigures, BytesAreShownInBinaryUnitsWithTwoDecimals) {
    const std::vector<std::pair<qint64, QString>> cases = {
        {0, QStringLiteral("0 B")},          {-5, QStringLiteral("0 B")},
        {512, QStringLiteral("512 B")},      {1023, QStringLiteral("1023 B")},
        {1024, QStringLiteral("1.00 KB")},   {1536, QStringLiteral("1.50 KB")},
        {1152, QStringLiteral("1.13 KB")},   {1048576, QStringLiteral("1.00 MB")},
        {qint64(1) << 40, QStringLiteral("1.00 TB")},
        {qint64(1) << 50, QStringLiteral("1.00 PB")},
        {qint64(1) << 60, QStringLiteral("1024.00 PB")},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(DashboardController::formatBytes(bytes), text) << bytes;
}

TEST(DashboardFigures, UsageIsOneDecimalWithTiesAwayFromZero) {
    EXPECT_EQ(DashboardController::usagePercent(1, 16), QStringLiteral("6.3%"));
    EXPECT_EQ(DashboardController::usagePercent(1, 3), QStringLiteral("33.3%"));
    EXPECT_EQ(DashboardController::usagePercent(5, 0), QStringLiteral("0.0%"));
    EXPECT_EQ(DashboardController::usagePercent(5, -1), QStringLiteral("0.0%"));
    EXPECT_EQ(DashboardController::usagePercent(3, 2), QStringLiteral("150.0%"));
}

// A share is shown as a figure up to 999.9%; past it the card says only that it is past 999%,
// where an odd answer made a figure of 22 digits.
TEST(DashboardFigures, AShareIsShownUpTo999Point9Percent) {
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    const std::vector<std::tuple<qint64, qint64, QString>> cases = {
        {9999, 1000, QStringLiteral("999.9%")},
        {99999, 10000, QStringLiteral(">999%")},
        {10000, 1000, QStringLiteral(">999%")},
        {kMax, 1, QStringLiteral(">999%")},
        {kMax, 1024, QStringLiteral(">999%")},
        {kMax, kMax, QStringLiteral("100.0%")},
        {1, kMax, QStringLiteral("0.0%")},
    };
    for (const auto &[used, quota, shown] : cases)
        EXPECT_EQ(DashboardController::usagePercent(used, quota), shown) << used << " of " << quota;
}

TEST(DashboardFigures, CredentialsArePercentEncodedAndJoinAQuery) {
    const QString email = QStringLiteral("a+b@x.com");
    const QString password = QStringLiteral("p&ss word=1");
    EXPECT_EQ(DashboardController::withCredentials(QStringLiteral("https://s.example/buy"), email, password),
              QStringLiteral("https://s.example/buy?email=a%2Bb%40x.com&password=p%26ss%20word%3D1"));
    EXPECT_EQ(DashboardController::withCredentials(QStringLiteral("https://s.example/buy?plan=2"), email, password),
              QStringLiteral("https://s.example/buy?plan=2&email=a%2Bb%40x.com&password=p%26ss%20word%3D1"));
    EXPECT_EQ(DashboardController::withCredentials(QStringLiteral("https://s.example/buy"), {}, password),
              QStringLiteral("https://s.example/buy"));
    EXPECT_EQ(DashboardController::withCredentials(QStringLiteral("https://s.example/buy"), email, {}),
              QStringLiteral("https://s.example/buy"));
}

} // namespace

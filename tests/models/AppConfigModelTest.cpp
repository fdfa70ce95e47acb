#include "models/AppConfigModel.h"
#include "models/JsonTypeError.h"
#include "support/JsonKeys.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;

TEST(AppConfigModelTest, DefaultsHaveExactlyTheDefaultKeysInOrder) {
    const ordered_json json = AppConfigModel::createDefault().toJson();
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"port", "socks-port", "mixed-port", "allow-lan", "mode",
                                                      "log-level", "ipv6", "external-controller", "dns", "tun",
                                                      "created_at", "updated_at", "log_filters", "min_log_level"}));
    EXPECT_EQ(json["port"], 10088);
    EXPECT_EQ(json["socks-port"], 10089);
    EXPECT_EQ(json["mixed-port"], 10090);
    EXPECT_EQ(json["allow-lan"], false);
    EXPECT_EQ(json["mode"], "Rule");
    EXPECT_EQ(json["log-level"], "info");
    EXPECT_EQ(json["external-controller"], "127.0.0.1:10091");
    EXPECT_EQ(json["min_log_level"], "info");

    EXPECT_EQ(keysOf(json["dns"]), (std::vector<std::string>{"enable", "listen", "ipv6", "enhanced-mode", "nameserver",
                                                             "proxy-server-nameserver"}));
    EXPECT_EQ(json["dns"]["listen"], "0.0.0.0:1153");
    EXPECT_EQ(json["dns"]["enhanced-mode"], "fake-ip");
    EXPECT_EQ(json["dns"]["nameserver"].size(), 2u);
    EXPECT_EQ(json["dns"]["nameserver"], json["dns"]["proxy-server-nameserver"]);

    EXPECT_EQ(json["tun"].dump(),
              R"({"enable":false,"stack":"system","device":"utun33","auto-route":true,"auto-redirect":true,)"
              R"("auto-detect-interface":true,"dns-hijack":["any:53"],)"
              R"("inet4-route-exclude-address":["1.0.0.0/8","2.0.0.0/7"]})");
    EXPECT_EQ(json["log_filters"].dump(),
              R"({"app":true,"http":true,"mihomo":false,"subscribe":false,"helper":false,"core":false})");
}

TEST(AppConfigModelTest, EveryFieldRoundTripsThroughTheFileTextInFieldOrder) {
    const char *text =
        R"({"port":1,"socks-port":2,"mixed-port":3,"redir-port":4,"tproxy-port":5,"allow-lan":true,)"
        R"("bind-address":"*","mode":"Global","log-level":"debug","ipv6":true,"external-controller":"127.0.0.1:9",)"
        R"("secret":"s","dns":{"z":1,"a":[1,{"b":null}]},"tun":{"stack":"gvisor","enable":true},"rules":["MATCH,DIRECT"],)"
        R"("hosts":{"b.example":"127.0.0.2","a.example":"127.0.0.1"},"created_at":"2025-03-01T09:05:07.042000",)"
        R"("updated_at":"2025-03-02T10:00:00.000000Z","selected_proxies":{"Proxy":"节点 1"},)"
        R"("log_filters":{"core":true,"app":false},"min_log_level":"warning"})";
    const AppConfigModel config = AppConfigModel::fromJson(ordered_json::parse(text));
    EXPECT_EQ(config.toJson().dump(), text);
    EXPECT_EQ(config.createdAt->time().msec(), 42);
    EXPECT_EQ(config.createdAt->timeSpec(), Qt::LocalTime);
    EXPECT_EQ(config.updatedAt->timeSpec(), Qt::UTC);
}

TEST(AppConfigModelTest, NullsAndUnknownKeysLeaveNothingBehind) {
    const auto config = AppConfigModel::fromJson(ordered_json::parse(R"({"port":null,"mode":"Rule","extra":1})"));
    EXPECT_FALSE(config.port.has_value());
    EXPECT_EQ(config.toJson().dump(), R"({"mode":"Rule"})");
    EXPECT_EQ(AppConfigModel{}.toJson().dump(), "{}");
}

TEST(AppConfigModelTest, FractionalSecondsOfAnyLengthAndTimeWithoutFractionParse) {
    for (const char *stamp : {"2025-03-01T09:05:07.042513", "2025-03-01T09:05:07.0429", "2025-03-01 09:05:07.042"}) {
        const auto config = AppConfigModel::fromJson({{"created_at", stamp}});
        EXPECT_EQ(config.toJson()["created_at"], "2025-03-01T09:05:07.042000") << stamp;
    }
    EXPECT_EQ(AppConfigModel::fromJson({{"created_at", "2025-03-01T09:05:07.04"}}).toJson()["created_at"],
              "2025-03-01T09:05:07.040000");
    const auto plain = AppConfigModel::fromJson({{"created_at", "2025-03-01T09:05:07"}});
    EXPECT_EQ(plain.toJson()["created_at"], "2025-03-01T09:05:07.000000");
    const auto offset = AppConfigModel::fromJson({{"created_at", "2025-03-01T09:05:07.5+02:00"}});
    EXPECT_EQ(offset.toJson()["created_at"], "2025-03-01T09:05:07.500000+02:00");
    EXPECT_EQ(*offset.createdAt, QDateTime(QDate(2025, 3, 1), QTime(7, 5, 7, 500), Qt::UTC));
}

struct StampCase {
    const char *read;
    const char *written;
};

void PrintTo(const StampCase &c, std::ostream *os) { *os << c.read; }

class AppConfigStampTest : public ::testing::TestWithParam<StampCase> {};

// A stamp is written as it was read, its offset kept: converted to UTC, a time in the first or
// last hours of the years 0000-9999 would be written in year -1 or 10000, which no start reads.
TEST_P(AppConfigStampTest, AStampWrittenIsReadBackAsTheSameText) {
    const auto config = AppConfigModel::fromJson({{"created_at", GetParam().read}, {"updated_at", GetParam().read}});
    const ordered_json written = config.toJson();
    EXPECT_EQ(written["created_at"], GetParam().written);
    EXPECT_EQ(written["updated_at"], GetParam().written);
    EXPECT_EQ(AppConfigModel::fromJson(written).toJson().dump(), written.dump());
}

INSTANTIATE_TEST_SUITE_P(
    YearLimits, AppConfigStampTest,
    ::testing::Values(StampCase{"9999-12-31T23:59:59-01:00", "9999-12-31T23:59:59.000000-01:00"},
                      StampCase{"9999-12-31T23:59:59.999-14:00", "9999-12-31T23:59:59.999000-14:00"},
                      StampCase{"0000-01-01T00:00:00+01:00", "0000-01-01T00:00:00.000000+01:00"},
                      StampCase{"0001-01-01T00:30:00+0100", "0001-01-01T00:30:00.000000+01:00"},
                      StampCase{"0000-02-29T12:00:00+14", "0000-02-29T12:00:00.000000+14:00"},
                      StampCase{"0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000000Z"},
                      StampCase{"9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999000Z"},
                      StampCase{"0000-01-01T00:00:00", "0000-01-01T00:00:00.000000"},
                      StampCase{"9999-12-31T23:59:59", "9999-12-31T23:59:59.000000"},
                      StampCase{"2025-03-01T09:05:07+00:00", "2025-03-01T09:05:07.000000Z"}));

TEST(AppConfigModelTest, PortsAcceptAnyNumberTruncated) {
    EXPECT_EQ(AppConfigModel::fromJson({{"port", 10088.0}}).port, 10088);
    EXPECT_EQ(AppConfigModel::fromJson({{"port", 10088.9}}).port, 10088);
    EXPECT_EQ(AppConfigModel::fromJson({{"mixed-port", -3.7}}).mixedPort, -3);
}

class AppConfigModelRejects : public ::testing::TestWithParam<const char *> {};

TEST_P(AppConfigModelRejects, AValueOfTheWrongTypeFailsTheWholeRecord) {
    EXPECT_THROW(AppConfigModel::fromJson(ordered_json::parse(GetParam())), JsonTypeError);
}

INSTANTIATE_TEST_SUITE_P(
    WrongTypes, AppConfigModelRejects,
    ::testing::Values(R"({"port":"10088"})", R"({"socks-port":true})", R"({"port":1e300})",
                      R"({"port":18446744073709551615})", R"({"allow-lan":1})", R"({"mode":1})",
                      R"({"dns":[1]})", R"({"tun":"on"})", R"({"rules":"MATCH"})", R"({"rules":["a",1]})",
                      R"({"hosts":{"a":1}})", R"({"log_filters":{"app":"yes"}})", R"({"log_filters":[true]})",
                      R"({"selected_proxies":1})", R"({"created_at":"yesterday"})", R"({"updated_at":5})",
                      R"({"created_at":"2025-02-30T00:00:00"})", R"([1,2])", R"("text")"));

TEST(AppConfigModelTest, WithRefusalsGivenEveryFieldThatReadsIsKept) {
    std::vector<AppConfigModel::FieldRefusal> refused;
    const auto config = AppConfigModel::fromJson(
        ordered_json::parse(R"({"port":"10088","socks-port":7002,"allow-lan":1,"mode":"Global",)"
                            R"("hosts":{"a.example":"10.0.0.1","b.example":1,"c.example":"10.0.0.3"},)"
                            R"("rules":["MATCH,DIRECT",1],"log_filters":{"app":"yes","core":true},)"
                            R"("created_at":"yesterday","dns":"8.8.8.8"})"),
        &refused);
    EXPECT_EQ(config.toJson().dump(), R"({"socks-port":7002,"mode":"Global","hosts":{"a.example":"10.0.0.1",)"
                                      R"("c.example":"10.0.0.3"},"log_filters":{"core":true}})");
    std::vector<std::string> fields;
    for (const auto &refusal : refused) {
        fields.push_back(refusal.field.toStdString());
        // The types found, never the value.
        EXPECT_FALSE(refusal.reason.contains(QStringLiteral("10088"))) << refusal.reason.toStdString();
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"port", "allow-lan", "dns", "rules", "hosts.b.example",
                                                "created_at", "log_filters.app"}));
    EXPECT_TRUE(refused[0].reason.contains(QStringLiteral("需要 number, 实际为 string"))) << refused[0].reason.toStdString();
    EXPECT_TRUE(refused[4].reason.contains(QStringLiteral("需要 string 值, 实际为 number"))) << refused[4].reason.toStdString();
}

TEST(AppConfigModelTest, WithRefusalsGivenWhatIsNoObjectStillFailsWhole) {
    std::vector<AppConfigModel::FieldRefusal> refused;
    for (const char *text : {"[1,2]", "\"text\"", "null", "7"})
        EXPECT_THROW(AppConfigModel::fromJson(ordered_json::parse(text), &refused), JsonTypeError) << text;
}

// A name or value taken from the file is cut before it reaches a refusal's text.
TEST(AppConfigModelTest, ARefusalQuotesNoLongNameOrValueWhole) {
    const std::string longText(100000, 'x');
    std::vector<AppConfigModel::FieldRefusal> refused;
    AppConfigModel::fromJson(ordered_json{{"hosts", {{longText, 1}}}, {"created_at", longText}}, &refused);
    ASSERT_EQ(refused.size(), 2u);
    for (const auto &refusal : refused) {
        EXPECT_LE(refusal.field.size(), 100) << refusal.field.left(200).toStdString();
        EXPECT_LE(refusal.reason.size(), 300) << refusal.reason.left(400).toStdString();
    }
}

TEST(AppConfigModelTest, CopyWithoutChangesKeepsTheJson) {
    const AppConfigModel config = AppConfigModel::createDefault();
    EXPECT_EQ(config.copyWith({}).toJson().dump(), config.toJson().dump());
}

TEST(AppConfigModelTest, CopyWithReplacesOnlyTheGivenFields) {
    const AppConfigModel config = AppConfigModel::createDefault().copyWith({.secret = QStringLiteral("s")});
    ordered_json tun = {{"enable", true}};
    const AppConfigModel changed = config.copyWith({.mixedPort = 7890, .tun = tun});

    ordered_json expected = config.toJson();
    expected["mixed-port"] = 7890;
    expected["tun"] = tun;
    EXPECT_EQ(changed.toJson().dump(), expected.dump());
    EXPECT_EQ(changed.dns, config.dns);
    EXPECT_EQ(changed.secret, QStringLiteral("s"));
}

} // namespace

#include "modules/connections/widgets/ConnectionFormat.h"
#include "support/ScopedTimeZone.h"

#include <gtest/gtest.h>

using Json = nlohmann::ordered_json;

namespace {

// Start times read in Beijing time.
class ConnectionFormatTest : public ::testing::Test {
private:
    ScopedTimeZone _zone{"Asia/Shanghai"};
};

TEST_F(ConnectionFormatTest, StartTimes) {
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"2025-03-01T12:34:56+08:00", "12:34:56"},
        {"2025-03-01T04:34:56Z", "12:34:56"},
        {"2025-03-01T12:34:56", "12:34:56"},
        {"2025-03-01T04:34:56.123456789Z", "12:34:56"},
        {"2025-03-01T23:59:59.999999999-01:00", "08:59:59"},
        {"", ""},
        {"abc", "abc"},
        {"2025-13-01T00:00:00Z", "2025-13-01T00:00:00Z"},
    };
    for (const auto &[text, shown] : cases)
        EXPECT_EQ(ConnectionFormat::startTimeText(QString::fromUtf8(text)).toStdString(), shown) << text;
}

TEST_F(ConnectionFormatTest, Bytes) {
    const std::vector<std::pair<std::optional<Json>, const char *>> cases = {
        {std::nullopt, "0 B"},
        {Json(1023), "1023 B"},
        {Json(1024), "1.0 KB"},
        {Json(1048576), "1.0 MB"},
        {Json(5LL * 1024 * 1024 * 1024), "5120.0 MB"},
        {Json("2048"), "2.0 KB"},
        {Json("x"), "0 B"},
        {Json(1.5), "0 B"},
        {Json(-5), "-5 B"},
        {Json(nullptr), "0 B"},
    };
    for (const auto &[value, shown] : cases)
        EXPECT_EQ(ConnectionFormat::bytesText(value ? &*value : nullptr).toStdString(), shown)
            << (value ? value->dump() : "absent");
}

TEST_F(ConnectionFormatTest, TypeChips) {
    const std::vector<std::tuple<const char *, const char *, QRgb>> cases = {
        {"http", "HTTP", 0x2196F3}, {"HTTPS", "HTTPS", 0x4CAF50}, {"Tcp", "TCP", 0xFF9800},
        {"udp", "UDP", 0x9C27B0},   {"socks5", "SOCKS5", 0x009688}, {"inner", "INNER", 0x9E9E9E},
        {"redir", "REDIR", 0x9E9E9E}, {"", "UNKNOWN", 0x9E9E9E},
    };
    for (const auto &[type, text, colour] : cases) {
        const Json record = {{"metadata", {{"type", type}}}};
        EXPECT_EQ(ConnectionFormat::typeChipText(record).toStdString(), text);
        EXPECT_EQ(ConnectionFormat::typeChipColor(QString::fromUtf8(type)).rgb() & 0xFFFFFF, colour) << type;
    }
}

TEST_F(ConnectionFormatTest, CardTexts) {
    const Json full = {{"metadata",
                        {{"host", ""},
                         {"destinationIP", "10.0.0.8"},
                         {"destinationPort", "443"},
                         {"sourceIP", "192.168.1.2"},
                         {"sourcePort", 50123},
                         {"processPath", "/Applications/Safari.app/Contents/MacOS/Safari"}}},
                       {"chains", {"节点 A", "Proxy"}},
                       {"rule", "DomainSuffix"},
                       {"rulePayload", "example.com"},
                       {"upload", 2048},
                       {"download", "1048576"}};
    EXPECT_EQ(ConnectionFormat::title(full), QStringLiteral("10.0.0.8"));
    EXPECT_EQ(ConnectionFormat::destinationAddress(full), QStringLiteral("10.0.0.8:443"));
    EXPECT_EQ(ConnectionFormat::sourceAddress(full), QStringLiteral("192.168.1.2:50123"));
    EXPECT_EQ(ConnectionFormat::processName(full), QStringLiteral("Safari"));
    EXPECT_EQ(ConnectionFormat::chainText(full), QStringLiteral("节点 A → Proxy"));
    EXPECT_EQ(ConnectionFormat::ruleText(full), QStringLiteral("DomainSuffix (example.com)"));
    EXPECT_EQ(ConnectionFormat::trafficText(full), QStringLiteral("2.0 KB / 1.0 MB"));

    const Json bare = {{"metadata", {{"host", "a.example"}, {"destinationPort", 1.5}}}, {"rule", "Match"}, {"upload", 1}};
    EXPECT_EQ(ConnectionFormat::title(bare), QStringLiteral("a.example"));
    EXPECT_EQ(ConnectionFormat::destinationAddress(bare), QStringLiteral(":0"));
    EXPECT_EQ(ConnectionFormat::processName(bare), QString());
    EXPECT_EQ(ConnectionFormat::chainText(bare), QString());
    EXPECT_EQ(ConnectionFormat::ruleText(bare), QStringLiteral("Match"));
    EXPECT_FALSE(ConnectionFormat::trafficText(bare));
    EXPECT_EQ(ConnectionFormat::title(Json{{"id", "x"}}), QString());
}

} // namespace

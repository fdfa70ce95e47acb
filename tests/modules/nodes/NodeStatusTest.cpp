#include "modules/nodes/widgets/NodeStatus.h"

#include "models/NodeModel.h"

#include <gtest/gtest.h>

namespace {

TEST(NodeStatusTest, TextAndColoursFollowTheDelay) {
    struct Case {
        std::optional<int> latency;
        const char *text;
        QRgb color;
        QRgb icon;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "未测试", 0x9E9E9E, 0x2196F3},
        {-1, "超时", 0x9E9E9E, 0x9E9E9E},
        // A raw 0 never reaches the card (the test stores it as -1), but reads as a delay.
        {0, "正常", 0x4CAF50, 0x4CAF50},
        {99, "正常", 0x4CAF50, 0x4CAF50},
        {100, "正常", 0x8BC34A, 0x8BC34A},
        {199, "正常", 0x8BC34A, 0x8BC34A},
        {200, "正常", 0xFF9800, 0xFF9800},
        {299, "正常", 0xFF9800, 0xFF9800},
        {300, "正常", 0xF44336, 0xF44336},
    };
    for (const Case &c : cases) {
        const std::string label = c.latency ? std::to_string(*c.latency) : "none";
        EXPECT_EQ(NodeStatus::text(c.latency).toStdString(), c.text) << label;
        EXPECT_EQ(NodeStatus::color(c.latency).rgb() & 0xFFFFFF, c.color) << label;
        EXPECT_EQ(NodeStatus::testIconColor(c.latency).rgb() & 0xFFFFFF, c.icon) << label;
    }
}

TEST(NodeStatusTest, TypeText) {
    struct Case {
        std::optional<QString> type;
        std::optional<std::int64_t> vless;
        const char *text;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 1, "Unknown"},
        {QStringLiteral("V2Ray"), 1, "VLESS"},
        {QStringLiteral("v2ray"), 0, "VMess"},
        {QStringLiteral("v2ray"), std::nullopt, "VMess"},
        {QStringLiteral("tRoJaN"), std::nullopt, "Trojan"},
        {QStringLiteral("ss"), std::nullopt, "Ss"},
        {QString(), std::nullopt, "Unknown"},
    };
    for (const Case &c : cases) {
        NodeModel node;
        node.type = c.type;
        node.vless = c.vless;
        EXPECT_EQ(NodeStatus::typeText(node).toStdString(), c.text) << c.type.value_or("absent").toStdString();
    }
}

} // namespace

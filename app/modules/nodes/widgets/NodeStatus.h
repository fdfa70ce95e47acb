#pragma once

#include <QColor>
#include <QString>

#include <optional>

struct NodeModel;

// How a node's delay and protocol read on its card: pure functions of the last delay (nothing
// when untested, -1 for a failed test) and of the node.
class NodeStatus {
public:
    // "未测试", "超时" (below 0) or "正常"; the delay itself is never shown.
    static QString text(std::optional<int> latency);
    static QColor color(std::optional<int> latency);
    // The test control's icon: the status colour, blue while untested.
    static QColor testIconColor(std::optional<int> latency);
    // The protocol label: "Unknown" for an absent or empty type, "VLESS" or "VMess" for "v2ray"
    // in any letter case, else the type with a capital first letter and the rest lower case.
    static QString typeText(const NodeModel &node);
};

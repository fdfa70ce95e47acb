#include "modules/nodes/widgets/NodeStatus.h"

#include "models/NodeModel.h"

QString NodeStatus::text(std::optional<int> latency) {
    if (!latency)
        return QStringLiteral("未测试");
    if (*latency < 0)
        return QStringLiteral("超时");
    return QStringLiteral("正常");
}

QColor NodeStatus::color(std::optional<int> latency) {
    if (!latency || *latency < 0)
        return QColor(0x9E, 0x9E, 0x9E);
    if (*latency < 100)
        return QColor(0x4C, 0xAF, 0x50);
    if (*latency < 200)
        return QColor(0x8B, 0xC3, 0x4A);
    if (*latency < 300)
        return QColor(0xFF, 0x98, 0x00);
    return QColor(0xF4, 0x43, 0x36);
}

QColor NodeStatus::testIconColor(std::optional<int> latency) {
    if (!latency)
        return QColor(0x21, 0x96, 0xF3);
    return color(latency);
}

QString NodeStatus::typeText(const NodeModel &node) {
    if (!node.type || node.type->isEmpty())
        return QStringLiteral("Unknown");
    const QString &type = *node.type;
    if (type.toLower() == QLatin1String("v2ray"))
        return node.vless == 1 ? QStringLiteral("VLESS") : QStringLiteral("VMess");
    return type.left(1).toUpper() + type.mid(1).toLower();
}

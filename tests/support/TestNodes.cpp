#include "support/TestNodes.h"

NodeModel testNode(std::int64_t id, const QString &name) {
    NodeModel n;
    n.id = id;
    n.name = name;
    n.type = QStringLiteral("vless");
    n.host = QStringLiteral("%1.example").arg(id);
    n.port = 443;
    n.uuid = QStringLiteral("0b6a3b3e-6a4f-4a55-9d32-6a1c5d1d%1").arg(id, 4, 10, QLatin1Char('0'));
    return n;
}

QList<NodeModel> testNodeList() {
    return {testNode(1, QStringLiteral("香港 01")), testNode(2, QStringLiteral("日本 02")),
            testNode(3, QStringLiteral("美国 03"))};
}

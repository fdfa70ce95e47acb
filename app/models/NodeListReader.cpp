#include "models/NodeListReader.h"

#include "models/NodeListError.h"
#include "models/ServiceRecordBounds.h"

#include <QHash>
#include <QLocale>
#include <QSet>

namespace {

using Json = nlohmann::ordered_json;

QString figure(qint64 value) {
    return QLocale(QLocale::Chinese, QLocale::China).toString(value);
}

// What is wrong with the node at position index (from 1), in the user's words.
QString nodeProblem(qint64 index, const JsonTypeError &error) {
    const QString node = QStringLiteral("第 %1 个节点").arg(figure(index));
    if (error.field().empty())
        return node + QStringLiteral("无法读取");
    const QString field = node + QStringLiteral("的字段“%1”").arg(QString::fromStdString(error.field()));
    switch (error.problem()) {
    case JsonTypeError::Problem::tooLong:
        return field + QStringLiteral("超过 %1 个字符").arg(figure(error.maxChars()));
    case JsonTypeError::Problem::outOfRange:
        return field + QStringLiteral("数值超出范围");
    case JsonTypeError::Problem::wrongType:
        break;
    }
    return field + QStringLiteral("类型不正确");
}

// base with the suffix " (number)", base cut so that the whole stays within the name bound.
QString numbered(const QString &base, int number) {
    const QString suffix = QStringLiteral(" (%1)").arg(number);
    qsizetype keep = std::min(base.size(), ServiceRecordBounds::kNameChars - suffix.size());
    // A character outside the BMP is never split in two.
    if (keep > 0 && keep < base.size() && base.at(keep - 1).isHighSurrogate())
        --keep;
    return base.left(keep) + suffix;
}

QString coreName(const NodeModel &node) {
    return node.name.value_or(NodeModel::kUnnamed);
}

} // namespace

QList<NodeModel> NodeListReader::fromJson(const Json &data) {
    if (!data.is_array())
        throw NodeListError(QStringLiteral("服务返回的节点列表格式不正确"));
    // Refused before a single node is decoded: a list past the bound costs nothing more.
    const auto count = static_cast<qint64>(data.size());
    if (count > ServiceRecordBounds::kNodes)
        throw NodeListError(QStringLiteral("节点列表过长，共 %1 个节点，超过上限 %2 个")
                                .arg(figure(count), figure(ServiceRecordBounds::kNodes)));
    QList<NodeModel> nodes;
    nodes.reserve(count);
    qint64 index = 0;
    for (const Json &node : data) {
        ++index;
        if (!node.is_object())
            throw NodeListError(QStringLiteral("第 %1 个节点不是有效的节点数据").arg(figure(index)));
        try {
            nodes.append(NodeModel::fromJson(node));
        } catch (const JsonTypeError &error) {
            throw NodeListError(nodeProblem(index, error));
        }
    }
    makeNamesUnique(nodes);
    return nodes;
}

void NodeListReader::makeNamesUnique(QList<NodeModel> &nodes) {
    // Every name of the list is reserved up front, so a suffixed name never takes the name a
    // later node really has.
    QSet<QString> reserved;
    reserved.reserve(nodes.size());
    for (const NodeModel &node : std::as_const(nodes))
        reserved.insert(coreName(node));
    QSet<QString> given;
    given.reserve(nodes.size());
    // The next suffix to try for a name, so that many namesakes cost one step each.
    QHash<QString, int> nextNumber;
    for (NodeModel &node : nodes) {
        const QString name = coreName(node);
        if (!given.contains(name)) {
            given.insert(name);
            continue;
        }
        const QString base = node.name && !node.name->isEmpty() ? *node.name : NodeModel::kUnnamed;
        int &number = nextNumber[base];
        number = std::max(number, 2);
        QString unique = numbered(base, number++);
        while (reserved.contains(unique))
            unique = numbered(base, number++);
        reserved.insert(unique);
        given.insert(unique);
        node.name = unique;
    }
}

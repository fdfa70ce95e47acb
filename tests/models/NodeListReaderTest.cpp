// The node list as the client takes it from the service's answer: refused whole past its bound or
// with a node that does not read, and with one name per node, as the core and the page know them.

#include "models/NodeListReader.h"
#include "models/NodeListError.h"
#include "models/ServiceRecordBounds.h"

#include <QSet>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

Json node(int id, const Json &name) {
    Json n = {{"id", id}, {"host", "h" + std::to_string(id) + ".example"}, {"type", "vless"}, {"port", 443}};
    if (!name.is_null())
        n["name"] = name;
    return n;
}

Json namedNodes(int count) {
    Json list = Json::array();
    for (int i = 1; i <= count; ++i)
        list.push_back(node(i, "节点 " + std::to_string(i)));
    return list;
}

QString reasonFor(const Json &data) {
    try {
        NodeListReader::fromJson(data);
    } catch (const NodeListError &refused) {
        return refused.reason();
    }
    return QStringLiteral("(read)");
}

TEST(NodeListReader, AListAtTheBoundIsReadWholeInOrder) {
    const QList<NodeModel> nodes = NodeListReader::fromJson(namedNodes(int(ServiceRecordBounds::kNodes)));
    ASSERT_EQ(nodes.size(), ServiceRecordBounds::kNodes);
    EXPECT_EQ(nodes.first().name, QStringLiteral("节点 1"));
    EXPECT_EQ(nodes.last().id, ServiceRecordBounds::kNodes);
}

struct Refusal {
    const char *what;
    Json data;
    QString reason;
};

void PrintTo(const Refusal &refusal, std::ostream *os) { *os << refusal.what; }

class NodeListReaderRefusal : public ::testing::TestWithParam<Refusal> {};

// The reason is what the page and the start show the user: it names what is wrong and where.
TEST_P(NodeListReaderRefusal, SaysWhyTheListCannotBeRead) {
    EXPECT_EQ(reasonFor(GetParam().data), GetParam().reason);
}

Json withNode(int at, Json replacement) {
    Json list = namedNodes(3);
    list[at - 1] = std::move(replacement);
    return list;
}

Json withField(int at, const char *key, Json value) {
    Json list = namedNodes(3);
    list[at - 1][key] = std::move(value);
    return list;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeListReaderRefusal,
    ::testing::Values(
        Refusal{"one past the bound", namedNodes(int(ServiceRecordBounds::kNodes) + 1),
                QStringLiteral("节点列表过长，共 10,001 个节点，超过上限 10,000 个")},
        Refusal{"a name past its bound", withField(2, "name", std::string(257, 'n')),
                QStringLiteral("第 2 个节点的字段“name”超过 256 个字符")},
        Refusal{"a host past its bound", withField(3, "host", std::string(2049, 'h')),
                QStringLiteral("第 3 个节点的字段“host”超过 2,048 个字符")},
        Refusal{"a port as text", withField(1, "port", "443"), QStringLiteral("第 1 个节点的字段“port”类型不正确")},
        Refusal{"an id past 64 bits", withField(2, "id", 1e30), QStringLiteral("第 2 个节点的字段“id”数值超出范围")},
        Refusal{"a node that is no object", withNode(2, 7), QStringLiteral("第 2 个节点不是有效的节点数据")},
        Refusal{"no list at all", Json::object(), QStringLiteral("服务返回的节点列表格式不正确")},
        Refusal{"no data", Json(), QStringLiteral("服务返回的节点列表格式不正确")}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// The list of 8 MiB: minimal nodes, as many as the answer's bound lets through.
TEST(NodeListReader, TheLongestListAnAnswerHoldsIsRefusedByItsCount) {
    Json list = Json::array();
    for (int i = 0; i < 132472; ++i)
        list.push_back(Json::object());
    EXPECT_EQ(reasonFor(list), QStringLiteral("节点列表过长，共 132,472 个节点，超过上限 10,000 个"));
}

// ---- names ----

const QString kLong = QString(ServiceRecordBounds::kNameChars, QLatin1Char('x'));

struct Names {
    const char *what;
    std::vector<Json> given; // null: no name
    std::vector<std::optional<QString>> taken;
};

void PrintTo(const Names &names, std::ostream *os) { *os << names.what; }

class NodeListReaderNames : public ::testing::TestWithParam<Names> {};

QString longWith(qsizetype keep, const QString &end) {
    return kLong.left(keep) + end;
}

// A name with an emoji (two code units) across the cut of a suffixed copy.
const QString kEmojiAtTheCut = QString(251, QLatin1Char('e')) + QStringLiteral("😀") + QStringLiteral("eee");

TEST_P(NodeListReaderNames, EveryNodeGoesByANameOfItsOwn) {
    Json list = Json::array();
    int id = 0;
    for (const Json &name : GetParam().given)
        list.push_back(node(++id, name));
    const QList<NodeModel> nodes = NodeListReader::fromJson(list);

    std::vector<std::optional<QString>> taken;
    QSet<QString> coreNames;
    for (const NodeModel &n : nodes) {
        taken.push_back(n.name);
        const QString coreName = n.name.value_or(NodeModel::kUnnamed);
        EXPECT_LE(coreName.size(), ServiceRecordBounds::kNameChars) << coreName.toStdString();
        EXPECT_FALSE(coreName.isEmpty() ? false : coreName.back().isHighSurrogate()) << "a cut split a character";
        coreNames.insert(coreName);
    }
    EXPECT_EQ(taken, GetParam().taken);
    EXPECT_EQ(coreNames.size(), nodes.size()) << "two nodes share a name";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeListReaderNames,
    ::testing::Values(
        Names{"distinct names stay", {"香港 01", "日本 02"}, {QStringLiteral("香港 01"), QStringLiteral("日本 02")}},
        Names{"a later namesake is numbered", {"日本 02", "香港 01", "日本 02", "日本 02"},
              {QStringLiteral("日本 02"), QStringLiteral("香港 01"), QStringLiteral("日本 02 (2)"), QStringLiteral("日本 02 (3)")}},
        // A node really called "A (2)" keeps that name, wherever it stands.
        Names{"a real name is never taken", {"A", "A", "A (2)"},
              {QStringLiteral("A"), QStringLiteral("A (3)"), QStringLiteral("A (2)")}},
        Names{"a real name before the namesake", {"A", "A (2)", "A", "A"},
              {QStringLiteral("A"), QStringLiteral("A (2)"), QStringLiteral("A (3)"), QStringLiteral("A (4)")}},
        Names{"a name at the bound is cut for its suffix", {kLong.toStdString(), kLong.toStdString()},
              {kLong, longWith(ServiceRecordBounds::kNameChars - 4, QStringLiteral(" (2)"))}},
        // Two long names alike up to the cut: their copies must differ all the same.
        Names{"cut copies of two names", {kLong.toStdString(), (kLong.chopped(1) + u'y').toStdString(), kLong.toStdString(),
                                          (kLong.chopped(1) + u'y').toStdString()},
              {kLong, kLong.chopped(1) + u'y', longWith(252, QStringLiteral(" (2)")), longWith(252, QStringLiteral(" (3)"))}},
        Names{"a cut never splits a character", {kEmojiAtTheCut.toStdString(), kEmojiAtTheCut.toStdString()},
              {kEmojiAtTheCut, QString(251, QLatin1Char('e')) + QStringLiteral(" (2)")}},
        // Without a name a node is "未命名节点" to the core: a second one, or one of that name,
        // is numbered like any namesake, and shows its number.
        Names{"nodes without a name", {nullptr, nullptr, "未命名节点"},
              {std::nullopt, QStringLiteral("未命名节点 (2)"), QStringLiteral("未命名节点 (3)")}},
        Names{"empty names", {"", ""}, {QString(), QStringLiteral("未命名节点 (2)")}}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// Every node of a list of one name gets its own number, the last the list's length.
TEST(NodeListReader, AListOfOneNameIsNumberedThrough) {
    Json list = Json::array();
    for (int i = 1; i <= int(ServiceRecordBounds::kNodes); ++i)
        list.push_back(node(i, "同名"));
    const QList<NodeModel> nodes = NodeListReader::fromJson(list);
    EXPECT_EQ(nodes[1].name, QStringLiteral("同名 (2)"));
    EXPECT_EQ(nodes.last().name, QStringLiteral("同名 (10000)"));
    QSet<QString> names;
    for (const NodeModel &n : nodes)
        names.insert(*n.name);
    EXPECT_EQ(names.size(), nodes.size());
}

} // namespace

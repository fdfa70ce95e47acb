// The node list of a large subscription: only the rows in view have cards, and what a card shows
// (name, selection, delay, focus) is its row's however far the user scrolls. The page is read
// through what any list of cards has, the cards and the scroll bar, not through how it reuses them.

#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/nodes/controllers/NodesController.h"
#include "modules/nodes/views/NodesView.h"
#include "modules/nodes/widgets/NodeCard.h"
#include "modules/nodes/widgets/RefreshIconButton.h"
#include "routes/Navigator.h"
#include "support/AccessibilityTree.h"
#include "support/NodesPageFixture.h"
#include "support/PaintCounter.h"
#include "support/Screenshot.h"
#include "widgets/PullToRefresh.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gmock/gmock.h>

#include <algorithm>

using Json = nlohmann::ordered_json;

namespace {

constexpr int kNodes = 10000;

QString nameOf(int row) {
    return QStringLiteral("节点 %1").arg(row + 1, 5, 10, QLatin1Char('0'));
}

// Each row's label is its own: a card that kept another row's reads wrong.
QString labelOf(int row) {
    return QStringLiteral("线路 %1 | 1x").arg(row + 1);
}

// The protocol and label of a row, as a screen reader reads them after the name.
QString describedAs(int row) {
    const QString type = row % 3 ? (row % 2 ? QStringLiteral("VLESS") : QStringLiteral("VMess")) : QStringLiteral("Trojan");
    return type + QStringLiteral(", ") + labelOf(row);
}

class NodeListTest : public NodesPageFixture {
protected:
    void SetUp() override {
        NodesPageFixture::SetUp();
        Json nodes = Json::array();
        for (int row = 0; row < kNodes; ++row)
            nodes.push_back(nodeJson(row + 1, nameOf(row).toUtf8().constData(), row % 3 ? "v2ray" : "trojan", row % 2,
                                     labelOf(row).toUtf8().constData()));
        api.setRecord(QStringLiteral("nodes"), nodes);
    }

    void openList() {
        startCore();
        open();
        ASSERT_EQ(controller().nodes.get().size(), kNodes);
        settle();
        // Rows are measured at the top, as the page lays them out.
        const std::vector<NodeCard *> shown = inView();
        ASSERT_GE(shown.size(), 2u);
        _firstTop = contentTop(shown[0]);
        _pitch = contentTop(shown[1]) - _firstTop;
        ASSERT_GT(_pitch, shown[0]->height());
    }

    QScrollArea *area() const { return view().listArea()->scrollArea(); }
    QScrollBar *bar() const { return area()->verticalScrollBar(); }
    int contentTop(const QWidget *card) const { return card->mapTo(area()->widget(), QPoint(0, 0)).y(); }
    std::vector<NodeCard *> allCards() const {
        const QList<NodeCard *> found = view().findChildren<NodeCard *>();
        return {found.begin(), found.end()};
    }

    // The cards the window shows, top to bottom.
    std::vector<NodeCard *> inView() const {
        std::vector<NodeCard *> out;
        const QRect window = area()->viewport()->rect();
        for (NodeCard *card : allCards()) {
            const QRect at(card->mapTo(area()->viewport(), QPoint(0, 0)), card->size());
            if (card->isVisible() && window.intersects(at))
                out.push_back(card);
        }
        std::sort(out.begin(), out.end(), [](NodeCard *a, NodeCard *b) { return a->y() < b->y(); });
        return out;
    }

    std::vector<QString> namesInView() const {
        std::vector<QString> names;
        for (NodeCard *card : inView())
            names.push_back(card->node().name.value_or(QString()));
        return names;
    }

    // The rows a window of the list's height can show, the one cut at each edge included.
    int windowRows() const { return area()->viewport()->height() / _pitch + 2; }

    void scrollTo(int value) {
        bar()->setValue(value);
        settle();
    }
    // The row centred in the window.
    void scrollToRow(int row) { scrollTo(_firstTop + row * _pitch - (area()->viewport()->height() - _pitch) / 2); }

    // The card in view that shows the row, nullptr when none does.
    NodeCard *shownRow(int row) const {
        for (NodeCard *card : inView()) {
            if (card->node().name == nameOf(row))
                return card;
        }
        return nullptr;
    }

    int _firstTop = 0;
    int _pitch = 0;
};

TEST_F(NodeListTest, TenThousandNodesMakeOnlyTheCardsOfTheWindow) {
    openList();
    EXPECT_EQ(view().shownState(), QStringLiteral("list"));
    // About a window's worth of cards, where every node had its own.
    EXPECT_LE(allCards().size(), std::size_t(windowRows() + 1));
    const std::vector<QString> names = namesInView();
    ASSERT_GE(names.size(), 2u);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(names[i], nameOf(int(i)));
    // The list is as long as every row: the scroll bar reaches the last one.
    EXPECT_GE(bar()->maximum() + area()->viewport()->height(), _firstTop + kNodes * _pitch - _pitch / 2);
    // A screen reader reads each card in view by its node's name, and nothing unnamed.
    EXPECT_THAT(accessibilityFaults(rootView()), ::testing::IsEmpty());
    for (const QString &name : names) {
        QAccessibleInterface *card = accessibleNamed(rootView(), name);
        ASSERT_NE(card, nullptr) << name.toStdString();
        EXPECT_EQ(card->role(), QAccessible::Button);
        EXPECT_NE(accessibleNamed(rootView(), QStringLiteral("测试延迟: ") + name), nullptr) << name.toStdString();
    }
    saveScreenshot(rootView(), QStringLiteral("nodes_10000_top"));
}

// Scrolled to the middle and to the end, the window shows those rows in order with no gap, and
// the cards stay a window's worth.
TEST_F(NodeListTest, ScrollingShowsTheRowsOfTheMiddleAndTheEnd) {
    openList();
    scrollToRow(kNodes / 2);
    std::vector<QString> names = namesInView();
    ASSERT_THAT(names, ::testing::Contains(nameOf(kNodes / 2)));
    const int first = int(std::find(names.begin(), names.end(), nameOf(kNodes / 2)) - names.begin());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(names[i], nameOf(kNodes / 2 - first + int(i)));
    for (std::size_t i = 1; i < inView().size(); ++i)
        EXPECT_EQ(contentTop(inView()[i]) - contentTop(inView()[i - 1]), _pitch);
    // A card that came from another row reads as its new one.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const int row = kNodes / 2 - first + int(i);
        QAccessibleInterface *card = accessibleNamed(rootView(), nameOf(row));
        ASSERT_NE(card, nullptr) << row;
        EXPECT_EQ(card->text(QAccessible::Description), describedAs(row) + QStringLiteral(", 未测试")) << row;
    }
    saveScreenshot(rootView(), QStringLiteral("nodes_10000_middle"));

    scrollTo(bar()->maximum());
    names = namesInView();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), nameOf(kNodes - 1));
    EXPECT_EQ(names[names.size() - 2], nameOf(kNodes - 2));
    // The last card ends inside the window.
    const NodeCard *last = inView().back();
    EXPECT_LE(last->mapTo(area()->viewport(), QPoint(0, last->height())).y(), area()->viewport()->height());
    EXPECT_LE(allCards().size(), std::size_t(windowRows() + 1));
    saveScreenshot(rootView(), QStringLiteral("nodes_10000_end"));
}

// A card that shows another row as the user scrolls takes that row's selection and delay, not
// those of the row it showed before.
TEST_F(NodeListTest, ASelectionAndDelaysFarDownShowOnlyOnTheirRows) {
    openList();
    const int far = 9000;
    controller().selectedNodeId.set(far + 1);
    controller().latencies.update([&](QHash<qint64, int> &all) {
        all.insert(far + 1, 42);
        all.insert(far + 2, 250);
        all.insert(far + 3, -1);
    });
    settle();
    const auto noneMarked = [&] {
        for (NodeCard *card : inView()) {
            EXPECT_FALSE(card->isSelected()) << card->node().name->toStdString();
            EXPECT_EQ(card->statusText(), QStringLiteral("未测试")) << card->node().name->toStdString();
        }
    };
    noneMarked();

    scrollToRow(far);
    ASSERT_NE(shownRow(far), nullptr);
    EXPECT_TRUE(shownRow(far)->isSelected());
    EXPECT_EQ(shownRow(far)->statusColour(), QColor(0x4C, 0xAF, 0x50));
    EXPECT_EQ(shownRow(far + 1)->statusColour(), QColor(0xFF, 0x98, 0x00));
    EXPECT_EQ(shownRow(far + 2)->statusText(), QStringLiteral("超时"));
    EXPECT_EQ(shownRow(far - 1)->statusText(), QStringLiteral("未测试"));
    const std::vector<NodeCard *> shown = inView();
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](NodeCard *c) { return c->isSelected(); }), 1);
    saveScreenshot(rootView(), QStringLiteral("nodes_10000_selected_far"));

    // Away and back: the cards went to other rows and came back with the same state.
    scrollTo(0);
    noneMarked();
    scrollToRow(far);
    ASSERT_NE(shownRow(far), nullptr);
    EXPECT_TRUE(shownRow(far)->isSelected());
    EXPECT_EQ(shownRow(far + 2)->statusText(), QStringLiteral("超时"));
}

// A result for a row in view repaints that card alone; a result for a row out of view repaints
// nothing and shows when the row is scrolled in.
TEST_F(NodeListTest, ADelayResultRepaintsItsRowOrWaitsForIt) {
    openList();
    PaintCounter painted(rootView());
    const auto paintedCards = [&] {
        std::vector<QString> names;
        for (NodeCard *card : allCards()) {
            if (painted.widgets().contains(card))
                names.push_back(*card->node().name);
        }
        return names;
    };
    controller().latencies.update([](QHash<qint64, int> &all) { all.insert(3, 80); });
    painted.flush();
    EXPECT_EQ(paintedCards(), std::vector<QString>{nameOf(2)});
    EXPECT_EQ(shownRow(2)->statusText(), QStringLiteral("正常"));

    painted.clear();
    controller().latencies.update([](QHash<qint64, int> &all) { all.insert(6001, 120); });
    painted.flush();
    EXPECT_THAT(paintedCards(), ::testing::IsEmpty());
    scrollToRow(6000);
    ASSERT_NE(shownRow(6000), nullptr);
    EXPECT_EQ(shownRow(6000)->statusText(), QStringLiteral("正常"));
    EXPECT_EQ(shownRow(6000)->statusColour(), QColor(0x8B, 0xC3, 0x4A));
    saveScreenshot(rootView(), QStringLiteral("nodes_10000_delay_results"));
}

// The keyboard walks the rows in order, card then its test control, scrolling each into view; a
// card keeps its node while it has the focus, however far the list scrolls; Space chooses it.
TEST_F(NodeListTest, TheKeyboardWalksTheRowsAndKeepsItsPlace) {
    openList();
    ASSERT_TRUE(controller().isCoreRunning.get());
    const auto focused = [] { return QApplication::focusWidget(); };
    const auto focusedRow = [&]() -> QString {
        QWidget *w = focused();
        while (w && !qobject_cast<NodeCard *>(w))
            w = w->parentWidget();
        return w ? *static_cast<NodeCard *>(w)->node().name : QString();
    };

    // Tab into the list from the bar, scrolled to the middle: the first row.
    scrollToRow(kNodes / 2);
    view().refreshButton()->setFocus(Qt::OtherFocusReason);
    for (int i = 0; i < 4 && focusedRow().isEmpty(); ++i)
        QTest::keyClick(focused(), Qt::Key_Tab);
    EXPECT_EQ(focusedRow(), nameOf(0));
    ASSERT_TRUE(qobject_cast<NodeCard *>(focused()));

    const int rows = windowRows() * 2;
    for (int row = 0; row < rows; ++row) {
        SCOPED_TRACE(row);
        ASSERT_EQ(focusedRow(), nameOf(row));
        EXPECT_TRUE(qobject_cast<NodeCard *>(focused()));
        QTest::keyClick(focused(), Qt::Key_Tab);
        EXPECT_EQ(focusedRow(), nameOf(row));
        EXPECT_EQ(focused()->objectName(), QStringLiteral("nodeTestButton"));
        ASSERT_NE(shownRow(row), nullptr);
        QTest::keyClick(focused(), Qt::Key_Down);
    }
    // Back up by two rows.
    for (int step = 0; step < 4; ++step)
        QTest::keyClick(focused(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(focusedRow(), nameOf(rows - 2));
    EXPECT_TRUE(qobject_cast<NodeCard *>(focused()));
    ASSERT_NE(shownRow(rows - 2), nullptr);

    // Far away and back: the focus stayed on its node.
    scrollTo(bar()->maximum());
    EXPECT_EQ(focusedRow(), nameOf(rows - 2));
    EXPECT_EQ(shownRow(rows - 2), nullptr);
    EXPECT_LE(allCards().size(), std::size_t(windowRows() + 2));
    scrollToRow(rows - 2);
    ASSERT_NE(shownRow(rows - 2), nullptr);
    EXPECT_EQ(focused(), shownRow(rows - 2));

    QTest::keyClick(focused(), Qt::Key_Space);
    settle();
    EXPECT_EQ(navigator().currentRoute(), QStringLiteral("/below"));
    ASSERT_TRUE(drive([&] { return !switches().empty(); }));
    EXPECT_EQ(switches(), std::vector<std::string>{"Proxy -> " + nameOf(rows - 2).toStdString()});
}

// A refresh that brings a short list while the window shows the end of a long one: the list
// shortens to the new rows and no card of the old ones stays.
TEST_F(NodeListTest, AShorterListAfterARefreshLeavesNoRowBehind) {
    openList();
    scrollTo(bar()->maximum());
    api.setRecord(QStringLiteral("nodes"), Json::array({nodeJson(1, "香港 01"), nodeJson(2, "日本 02"), nodeJson(3, "美国 03")}));
    controller().refreshNodes();
    ASSERT_TRUE(drive([&] { return controller().nodes.get().size() == 3 && !controller().isRefreshing.get(); }));
    settle();
    EXPECT_EQ(bar()->value(), 0);
    EXPECT_EQ(namesInView(), (std::vector<QString>{QStringLiteral("香港 01"), QStringLiteral("日本 02"), QStringLiteral("美国 03")}));
    for (NodeCard *card : allCards()) {
        if (card->isVisible())
            EXPECT_THAT(inView(), ::testing::Contains(card)) << card->node().name->toStdString();
    }
    saveScreenshot(rootView(), QStringLiteral("nodes_shortened"));
}

} // namespace

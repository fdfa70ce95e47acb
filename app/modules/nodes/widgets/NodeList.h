#pragma once

#include "models/NodeModel.h"

#include <QList>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <vector>

class NodeCard;
class QScrollArea;

// The nodes as a column of cards inside a scroll area, as tall as every row together, with cards
// only for the rows in view: scrolling moves a card that left the window to a row that entered it
// and refills it with that row's node. One card per node cost 2.3 s and hundreds of MiB for
// 10 000 nodes; the window holds a dozen. The card that has the keyboard focus stays with its
// node out of view, so focus never lands on another node; Tab, Shift+Tab and the arrows walk the
// rows in order and scroll the next one in.
class NodeList : public QWidget {
    Q_OBJECT
public:
    struct State {
        bool selected = false;
        std::optional<int> latency;
        bool coreRunning = false;
    };
    using StateOf = std::function<State(const NodeModel &)>;

    // Each card's state comes from stateOf, asked again at refreshStates().
    explicit NodeList(StateOf stateOf, QWidget *parent = nullptr);
    ~NodeList() override;

    // The rows shown; a card in view keeps its row and shows that row's new node.
    void setNodes(QList<NodeModel> nodes);
    // Shows the current state on the cards in view; a card whose state did not change is left alone.
    void refreshStates();

    qsizetype rowCount() const { return _nodes.size(); }
    // The row's place in the list, its shadow's room included.
    QRect rowRect(qsizetype row) const;
    // The card that shows the row, nullptr when the row is out of view.
    NodeCard *cardAt(qsizetype row) const;
    // The row a card shows, -1 when it shows none.
    qsizetype rowOf(const NodeCard *card) const;
    // The cards that show rows, in row order.
    std::vector<NodeCard *> cards() const;
    // Scrolls the least that brings the row wholly into view.
    void scrollToRow(qsizetype row);

Q_SIGNALS:
    void chosen(const NodeModel &node);
    void testRequested(const NodeModel &node);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QScrollArea *scrollArea() const;
    // Binds a card to every row in view, hands the cards of rows that left it to rows that entered.
    void layoutRows();
    NodeCard *takeCard();
    void show(NodeCard *card, qsizetype row);
    // The card that holds the keyboard focus itself or in its test control.
    NodeCard *focusedCard() const;
    // Focus onto a row's card or its test control, scrolled into view.
    void focusRow(qsizetype row, bool onTest, Qt::FocusReason reason);
    // Focus onto the next control outside the list, in the window's focus order.
    bool leave(bool next);

    StateOf _stateOf;
    // Shares the controller's list: read only through at(), as a write access would copy all of it
    // (9 MB for 10 000 nodes).
    QList<NodeModel> _nodes;
    std::map<qsizetype, NodeCard *> _shown;
    std::vector<NodeCard *> _spare;
    // Set while the list moves the focus itself: a card taking it then is not an entry from outside.
    bool _movingFocus = false;
};

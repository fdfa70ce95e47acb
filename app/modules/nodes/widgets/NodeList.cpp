#include "modules/nodes/widgets/NodeList.h"

#include "modules/nodes/widgets/NodeCard.h"

#include <QApplication>
#include <QFocusEvent>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

namespace {

// Each card keeps room for its shadow around its face: 12 beside the faces, 8 above the first and
// below the last, 12 between two.
constexpr int kSide = 12 - NodeCard::kShadowMargin;
constexpr int kEnds = 8 - NodeCard::kShadowMargin;
constexpr int kGap = 12 - 2 * NodeCard::kShadowMargin;

int pitch() {
    return NodeCard::fixedHeight() + kGap;
}

bool testShown(const NodeCard *card) {
    return card->testButton()->isVisibleTo(card);
}

} // namespace

NodeList::NodeList(StateOf stateOf, QWidget *parent) : QWidget(parent), _stateOf(std::move(stateOf)) {
    setObjectName(QStringLiteral("nodeList"));
}

NodeList::~NodeList() = default;

void NodeList::setNodes(QList<NodeModel> nodes) {
    _nodes = std::move(nodes);
    // A card keeps its row: the focus and what a reader announces stay where they were. Cards of
    // rows past the end go at the next layout.
    for (const auto &[row, card] : _shown) {
        if (row < _nodes.size())
            card->setNode(_nodes.at(row));
    }
    // Rows past the tallest widget could not be reached; the service's list is bounded far below.
    const qint64 rows = _nodes.size();
    const qint64 total = rows == 0 ? 0 : 2 * kEnds + rows * pitch() - kGap;
    const int height = int(std::min<qint64>(total, QWIDGETSIZE_MAX));
    // The scroll area fits the list to it again: as tall as the rows, or the window when shorter.
    setMinimumHeight(height);
    layoutRows();
    refreshStates();
}

void NodeList::refreshStates() {
    for (const auto &[row, card] : _shown) {
        const State state = _stateOf(card->node());
        card->setState(state.selected, state.latency, state.coreRunning);
    }
}

QRect NodeList::rowRect(qsizetype row) const {
    return {kSide, int(kEnds + row * pitch()), width() - 2 * kSide, NodeCard::fixedHeight()};
}

NodeCard *NodeList::cardAt(qsizetype row) const {
    const auto found = _shown.find(row);
    return found == _shown.end() ? nullptr : found->second;
}

qsizetype NodeList::rowOf(const NodeCard *card) const {
    for (const auto &[row, shown] : _shown) {
        if (shown == card)
            return row;
    }
    return -1;
}

std::vector<NodeCard *> NodeList::cards() const {
    std::vector<NodeCard *> out;
    out.reserve(_shown.size());
    for (const auto &[row, card] : _shown)
        out.push_back(card);
    return out;
}

QScrollArea *NodeList::scrollArea() const {
    QWidget *viewport = parentWidget();
    return viewport ? qobject_cast<QScrollArea *>(viewport->parentWidget()) : nullptr;
}

void NodeList::scrollToRow(qsizetype row) {
    QScrollArea *area = scrollArea();
    if (!area || row < 0 || row >= _nodes.size())
        return;
    QScrollBar *bar = area->verticalScrollBar();
    const QRect rect = rowRect(row);
    const int window = area->viewport()->height();
    // The gap beyond the row comes along, so the next row shows where it begins.
    if (rect.top() - kGap < bar->value())
        bar->setValue(rect.top() - kGap);
    else if (rect.bottom() + 1 + kGap > bar->value() + window)
        bar->setValue(rect.bottom() + 1 + kGap - window);
    layoutRows();
}

void NodeList::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    for (const auto &[row, card] : _shown)
        card->setGeometry(rowRect(row));
    layoutRows();
}

void NodeList::moveEvent(QMoveEvent *event) {
    QWidget::moveEvent(event);
    layoutRows();
}

void NodeList::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    layoutRows();
}

void NodeList::layoutRows() {
    const QWidget *viewport = parentWidget();
    const qsizetype count = _nodes.size();
    qsizetype first = 0;
    qsizetype last = -1;
    if (viewport && count > 0) {
        const int top = -y();
        first = std::clamp<qsizetype>((top - kEnds) / pitch(), 0, count - 1);
        last = std::clamp<qsizetype>((top + viewport->height() - 1 - kEnds) / pitch(), first, count - 1);
    }
    NodeCard *focused = focusedCard();
    for (auto it = _shown.begin(); it != _shown.end();) {
        const bool inWindow = it->first >= first && it->first <= last;
        if (inWindow || (it->second == focused && it->first < count)) {
            ++it;
            continue;
        }
        NodeCard *card = it->second;
        it = _shown.erase(it);
        card->hide();
        _spare.push_back(card);
    }
    for (qsizetype row = first; row <= last; ++row) {
        if (!_shown.contains(row))
            show(takeCard(), row);
    }
}

NodeCard *NodeList::takeCard() {
    if (!_spare.empty()) {
        NodeCard *card = _spare.back();
        _spare.pop_back();
        return card;
    }
    auto *card = new NodeCard(NodeModel{}, this);
    card->installEventFilter(this);
    card->testButton()->installEventFilter(this);
    connect(card, &NodeCard::chosen, this, &NodeList::chosen);
    connect(card, &NodeCard::testRequested, this, &NodeList::testRequested);
    return card;
}

void NodeList::show(NodeCard *card, qsizetype row) {
    _shown.emplace(row, card);
    card->setNode(_nodes.at(row));
    const State state = _stateOf(card->node());
    card->setState(state.selected, state.latency, state.coreRunning);
    card->setGeometry(rowRect(row));
    card->show();
}

NodeCard *NodeList::focusedCard() const {
    QWidget *focus = QApplication::focusWidget();
    for (const auto &[row, card] : _shown) {
        if (focus == card || focus == card->testButton())
            return card;
    }
    return nullptr;
}

void NodeList::focusRow(qsizetype row, bool onTest, Qt::FocusReason reason) {
    scrollToRow(row);
    NodeCard *card = cardAt(row);
    if (!card)
        return;
    _movingFocus = true;
    if (onTest && testShown(card))
        card->testButton()->setFocus(reason);
    else
        card->setFocus(reason);
    _movingFocus = false;
    // The card that had the focus is pinned no longer.
    layoutRows();
}

bool NodeList::focusNextPrevChild(bool next) {
    NodeCard *card = focusedCard();
    const qsizetype row = card ? rowOf(card) : -1;
    if (row < 0)
        return QWidget::focusNextPrevChild(next);
    const bool onTest = card->testButton()->hasFocus();
    // Within a row the card comes before its test control, as it reads.
    if (next && !onTest && testShown(card))
        focusRow(row, true, Qt::TabFocusReason);
    else if (next && row + 1 < _nodes.size())
        focusRow(row + 1, false, Qt::TabFocusReason);
    else if (!next && onTest)
        focusRow(row, false, Qt::BacktabFocusReason);
    else if (!next && row > 0)
        focusRow(row - 1, true, Qt::BacktabFocusReason);
    else
        return leave(next);
    return true;
}

bool NodeList::leave(bool next) {
    QWidget *from = QApplication::focusWidget();
    if (!from)
        return false;
    for (QWidget *w = next ? from->nextInFocusChain() : from->previousInFocusChain(); w != from;
         w = next ? w->nextInFocusChain() : w->previousInFocusChain()) {
        if (w == this || isAncestorOf(w))
            continue;
        if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    return false;
}

bool NodeList::eventFilter(QObject *watched, QEvent *event) {
    // The window's focus order reaches the cards in the order they were made, not in row order:
    // coming in from outside, the focus goes to the first row, or coming back, to the last.
    if (event->type() == QEvent::FocusIn && !_movingFocus && !_nodes.isEmpty()) {
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        if (reason == Qt::TabFocusReason)
            focusRow(0, false, reason);
        else if (reason == Qt::BacktabFocusReason)
            focusRow(_nodes.size() - 1, true, reason);
    }
    return QWidget::eventFilter(watched, event);
}

#pragma once

#include "models/NodeModel.h"

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>

#include <optional>

// The card's "测试" control: the test icon in the status colour beside the word, painted.
class NodeTestButton : public QAbstractButton {
public:
    explicit NodeTestButton(QWidget *parent);
    void setIconColour(const QColor &colour);
    QColor iconColour() const { return _colour; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor _colour;
};

// One node of the list: its name, protocol badge and label on the left, its status and the
// delay test on the right. A click anywhere but the test control chooses the node. The card
// paints its face itself (shadow, frame, border, texts): a list of a thousand cards restyled
// through style sheets takes seconds, painted it takes what shows on screen. The list keeps only
// the cards in view and refills one with another node as the user scrolls.
class NodeCard : public QAbstractButton {
    Q_OBJECT
public:
    // Room around the face for its shadow; the list's gaps are measured from the face.
    static constexpr int kShadowMargin = 4;

    explicit NodeCard(NodeModel node, QWidget *parent = nullptr);

    // The same height for every node, its shadow's room included: the list places rows by it.
    static int fixedHeight();

    const NodeModel &node() const { return _node; }
    // Shows another node, in the state the next setState gives.
    void setNode(NodeModel node);
    // Shows the page's state; returns at once when it is the state already shown.
    void setState(bool selected, std::optional<int> latency, bool coreRunning);

    bool isSelected() const { return _selected; }
    QString statusText() const;
    QColor statusColour() const;
    NodeTestButton *testButton() const { return _test; }
    // The face's outline: the selection's border, the card colour otherwise.
    QColor borderColour() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void chosen(const NodeModel &node);
    void testRequested(const NodeModel &node);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    QRect face() const;
    QPixmap background() const;
    QRect rightColumn() const;
    void placeTestButton();
    void describe();

    NodeModel _node;
    QString _name;
    QString _typeText;
    QString _leables;
    bool _shown = false;
    bool _selected = false;
    std::optional<int> _latency;
    bool _coreRunning = false;
    NodeTestButton *_test;
};

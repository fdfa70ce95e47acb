#pragma once

#include "models/NodeModel.h"

#include <QFrame>

#include <optional>

class ElidedLabel;
class QLabel;
class QToolButton;
class QWidget;

// One node of the list: its name, protocol badge and label on the left, its status and the
// delay test on the right. A click anywhere but the test control chooses the node.
class NodeCard : public QFrame {
    Q_OBJECT
public:
    explicit NodeCard(NodeModel node, QWidget *parent = nullptr);

    const NodeModel &node() const { return _node; }
    // Redraws what depends on the page's state.
    void setState(bool selected, std::optional<int> latency, bool coreRunning);

    bool isSelected() const { return _selected; }
    QString statusText() const;
    QToolButton *testButton() const { return _test; }

Q_SIGNALS:
    void chosen(const NodeModel &node);
    void testRequested(const NodeModel &node);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void applyFrame();

    NodeModel _node;
    bool _selected = false;
    ElidedLabel *_name;
    QLabel *_status;
    QToolButton *_test;
    QWidget *_testSpace;
};

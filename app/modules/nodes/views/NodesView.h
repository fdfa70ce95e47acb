#pragma once

#include <QWidget>

#include <memory>

class NodeList;
class NodesController;
class PullToRefresh;
class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class RefreshIconButton;

// The "/nodes" page: the bar with back, test-all and refresh, and the panel with the node list
// or its loading and empty states.
class NodesView : public QWidget {
    Q_OBJECT
public:
    explicit NodesView(QWidget *parent = nullptr);
    ~NodesView() override;

    // "initializing", "loading", "empty", "refused" (no list: the service's could not be read) or
    // "list".
    QString shownState() const;
    NodeList *nodeList() const { return _list; }
    QToolButton *backButton() const { return _back; }
    QToolButton *testAllButton() const { return _testAll; }
    RefreshIconButton *refreshButton() const { return _refresh; }
    QPushButton *emptyRefreshButton() const { return _emptyRefresh; }
    QWidget *refreshingBadge() const { return _badge; }
    PullToRefresh *listArea() const { return _listArea; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateState();
    void placeBadge();

    std::shared_ptr<NodesController> _controller;
    QToolButton *_back;
    QToolButton *_testAll;
    RefreshIconButton *_refresh;
    QWidget *_panel;
    QStackedWidget *_states;
    QWidget *_initializing;
    QWidget *_loading;
    QWidget *_empty;
    QLabel *_emptyTitle;
    QLabel *_emptyReason;
    QPushButton *_emptyRefresh;
    QWidget *_emptySpinner;
    PullToRefresh *_listArea;
    NodeList *_list;
    QWidget *_badge;
};

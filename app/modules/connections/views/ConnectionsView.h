#pragma once

#include <QHash>
#include <QWidget>

#include <memory>
#include <vector>

class ConnectionCard;
class ConnectionsController;
class PullToRefresh;
class QLabel;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;

// The connections tab: a pull-to-refresh area with a spinner, an empty state or the cards of
// the stored connections, newest first, and the button that closes all of them.
//
// However many events arrive, the cards are brought up to date at most once per frame, and only
// the cards whose record changed are touched.
class ConnectionsView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFrameMs = 16;

    explicit ConnectionsView(QWidget *parent = nullptr);
    ~ConnectionsView() override;

    // Cards on screen, top to bottom.
    std::vector<ConnectionCard *> cards() const;
    QToolButton *closeAllButton() const { return _closeAll; }
    PullToRefresh *refreshArea() const { return _refresh; }
    // Which state shows: "loading", "empty" or "list".
    QString shownState() const;
    QString emptyText() const;
    // Brings the cards up to date now instead of at the next frame.
    void syncNow();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void scheduleSync();
    void syncCards();
    void updateState();
    void confirmClose(const QString &id, const QString &title);
    void confirmCloseAll();
    void placeCloseAll();

    std::shared_ptr<ConnectionsController> _controller;
    PullToRefresh *_refresh;
    QStackedWidget *_states;
    QWidget *_loading;
    QWidget *_empty;
    QLabel *_emptyText;
    QWidget *_list;
    QVBoxLayout *_cardsLayout;
    QToolButton *_closeAll;
    QTimer *_syncTimer;

    struct Shown {
        ConnectionCard *card;
        quint64 revision;
    };
    // Entry key -> its card.
    QHash<quint64, Shown> _cards;
    std::vector<ConnectionCard *> _order;
    std::vector<ConnectionCard *> _spare;
};

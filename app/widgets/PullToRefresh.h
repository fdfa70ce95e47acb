#pragma once

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

class QScrollArea;
class QVBoxLayout;
class Spinner;

// A scrollable area that refreshes when pulled: a drag down that starts while the content is
// scrolled to the top and goes past the threshold starts the refresh when released; the
// indicator stays until the refresh completes. A drag that stays short springs back.
//
//     auto *area = new PullToRefresh(content);
//     area->setOnRefresh([controller] { return controller->refreshConnections(); });
class PullToRefresh : public QWidget {
    Q_OBJECT
public:
    static constexpr int kThreshold = 80;

    // Takes ownership of content, which becomes the scrolled widget.
    explicit PullToRefresh(QWidget *content, QWidget *parent = nullptr);
    ~PullToRefresh() override;

    void setOnRefresh(std::function<QCoro::Task<void>()> onRefresh) { _onRefresh = std::move(onRefresh); }

    // What a pull past the threshold does: starts the refresh unless one is running.
    void triggerRefresh();
    bool isRefreshing() const { return _refreshing; }

    QScrollArea *scrollArea() const { return _scroll; }
    QWidget *content() const;
    QWidget *indicator() const;

Q_SIGNALS:
    void refreshStarted();
    void refreshFinished();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void setPull(int distance);
    void layoutIndicator();

    QScrollArea *_scroll;
    QWidget *_indicator;
    Spinner *_spinner;
    std::function<QCoro::Task<void>()> _onRefresh;
    bool _refreshing = false;
    bool _tracking = false;
    int _pressY = 0;
    int _pull = 0;
};

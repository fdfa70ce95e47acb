#pragma once

#include "foundation/Clock.h"

#include <QAbstractButton>

#include <memory>

// The nodes page's refresh button: the refresh icon while idle, the sync icon while a refresh
// runs. A change cross-fades the two in 300 ms, and each icon turns by the same fraction of a
// full turn as its opacity: the incoming one makes a whole turn as it fades in, the outgoing
// one turns back as it fades out. The button is disabled while refreshing.
class RefreshIconButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr qint64 kDurationMs = 300;
    static constexpr int kSize = 40;

    explicit RefreshIconButton(QWidget *parent = nullptr);
    ~RefreshIconButton() override;

    void setRefreshing(bool refreshing);
    bool refreshing() const { return _refreshing; }

    // How far the last change has come, 0 to 1; the incoming icon's opacity and turns.
    double progress() const { return _progress; }

    QSize sizeHint() const override { return {kSize, kSize}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void step();

    bool _refreshing = false;
    double _progress = 1.0;
    qint64 _startedMs = 0;
    std::unique_ptr<ClockTimer> _ticker;
};

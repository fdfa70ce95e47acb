#pragma once

#include "foundation/Clock.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

class QLabel;

struct SnackbarOptions {
    // Unset: the default look, a translucent grey card #339E9E9E with black text, for 3 s.
    std::optional<QColor> backgroundColor;
    std::optional<QColor> colorText;
    std::optional<qint64> durationMs;

    // The dashboard's looks, white text on a solid colour.
    static SnackbarOptions failure(qint64 durationMs = 3000) { return {QColor(0xF4, 0x43, 0x36), QColor(Qt::white), durationMs}; }
    static SnackbarOptions warning(qint64 durationMs = 3000) { return {QColor(0xFF, 0x98, 0x00), QColor(Qt::white), durationMs}; }
    static SnackbarOptions success(qint64 durationMs = 3000) { return {QColor(0x4C, 0xAF, 0x50), QColor(Qt::white), durationMs}; }
};

// Snackbars at the top of the window, one at a time, in the order asked for, each for its
// duration (on the Clock, so tests run them on virtual time). Controllers show them without a
// widget:
//
//     SnackbarHost::show(QStringLiteral("成功"), QStringLiteral("设置已保存"));
//     SnackbarHost::show(QStringLiteral("错误"), message, SnackbarOptions::failure(5000));
//
// Without a shell (controller tests) show() only records the request; tests read history().
class SnackbarHost : public QWidget {
    Q_OBJECT
public:
    struct Request {
        QString title;
        QString message;
        SnackbarOptions options;
    };

    static constexpr qint64 kDefaultDurationMs = 3000;

    explicit SnackbarHost(QWidget *parent);
    ~SnackbarHost() override;

    static SnackbarHost *current();
    static void show(const QString &title, const QString &message, const SnackbarOptions &options = {});

    // Every snackbar asked for since the start (or clearHistory()), in order, shown or not.
    static const std::vector<Request> &history();
    static void clearHistory();

    // The snackbar on screen, if any.
    std::optional<Request> showing() const;
    std::size_t queued() const { return _queue.size(); }
    // The card on screen (nullptr when none), for screenshots.
    QWidget *card() const;

Q_SIGNALS:
    void snackbarShown();
    void snackbarHidden();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void enqueue(Request request);
    void showNext();
    void layoutCard();

    std::deque<Request> _queue;
    std::optional<Request> _showing;
    std::unique_ptr<ClockTimer> _timer;
    QWidget *_card = nullptr;
    QLabel *_title = nullptr;
    QLabel *_message = nullptr;
};

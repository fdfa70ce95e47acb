#pragma once

#include "foundation/Completer.h"

#include <QColor>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QFrame;
class DialogLayer;

struct DialogOptions {
    // A click on the barrier, or Escape, closes the dialog without a value. When false both do
    // nothing (the forced update, the password dialog).
    bool barrierDismissible = true;
    QColor background = Qt::white;
    int radius = 16;
    // Inner spacing of the card around the content.
    int padding = 20;
    // The card's width when the window is wide enough (it keeps 40 to each side otherwise).
    int width = 420;
    // Space kept free on each side of the card; unset: kHorizontalInset.
    std::optional<int> horizontalInset;
    // Object name of the card, for tests and style sheets.
    QString name;
    // Gets the focus when the dialog opens; the card itself otherwise.
    QWidget *initialFocus = nullptr;
};

// One open (or closed) dialog. Copies share the same dialog.
//
//     DialogHandle dialog = DialogHost::current()->open(content, options);
//     auto closing = dialog.result();          // a Completer<QVariant>: co_await it
//     QVariant value = co_await closing;       // invalid when closed without a value
//
// close() is one-shot: the first call closes the card at once and completes result() (its
// awaiters resume on the next loop turn); later calls do nothing and answer false.
class DialogHandle {
public:
    DialogHandle() = default;

    bool close(QVariant value = {}) const;
    // A button's press: closes the dialog, then runs action, only when this call closed it. A
    // second activation of the button after its dialog closed (a queued click, a key press in
    // the same turn) runs nothing.
    bool closeThenRun(const std::function<void()> &action, QVariant value = {}) const;
    bool isOpen() const;
    Completer<QVariant> result() const;
    // The card that holds the content (nullptr once closed).
    QWidget *card() const;

private:
    friend class DialogHost;
    struct State;
    std::shared_ptr<State> _state;
};

// The overlay that shows dialogs over the whole window: a barrier #8A000000 and a centred card
// holding any content. Opened without a widget (DialogHost::current()), never QDialog::exec().
// The card never grows past the window height minus 48; content that needs more must scroll
// inside (the frames of AppDialogs do). Focus stays inside the top card while it is open.
// A click that closes a dialog may be the first of a double click: the second click (and its
// release) that follows within the platform's double-click interval is swallowed wherever it
// lands, since it would press what lay below the dialog. Double clicks inside an open dialog
// (word selection in its fields) pass.
class DialogHost : public QWidget {
    Q_OBJECT
public:
    explicit DialogHost(QWidget *parent);
    ~DialogHost() override;

    // The shell's dialog host, nullptr while there is no shell.
    static DialogHost *current();

    // Takes ownership of content.
    DialogHandle open(QWidget *content, const DialogOptions &options = {});
    // Closes every open dialog without a value (the navigator's replaceAll does this).
    void closeAll();

    // Open dialogs, bottom to top.
    std::vector<DialogHandle> openDialogs() const;
    int openCount() const;
    QWidget *topCard() const;

    static constexpr int kVerticalInset = 24;
    static constexpr int kHorizontalInset = 40;

Q_SIGNALS:
    void dialogOpened();
    void dialogClosed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    friend class DialogHandle;
    void closeDialog(const std::shared_ptr<DialogHandle::State> &state, QVariant value);
    void keepFocusInTopCard(QWidget *now);
    void updateVisibility();

    std::vector<std::shared_ptr<DialogHandle::State>> _open;
    // The last mouse release a widget saw, and whether a press came after it.
    qint64 _lastReleaseAt = 0;
    bool _releasedLast = false;
    // Set when a dialog closed on a click: until then the double click that click began is
    // swallowed, and then its release.
    std::optional<qint64> _swallowDoubleClickUntil;
    bool _swallowRelease = false;
};

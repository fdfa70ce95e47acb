/*
 * Shows stacked modal dialogs over a window. Each open call builds a DialogLayer (barrier plus
 * centred card), pushes a shared State onto _open and returns a DialogHandle over that State.
 * Closing, whether through a handle, a barrier click, Escape or closeAll, always runs through
 * closeDialog. closeDialog removes the State, hides the layer and deletes it later, refocuses the
 * next card and completes the result. An application-wide event filter records mouse presses and
 * releases so that closeDialog can swallow the double click a closing click begins. The
 * focusChanged hook pulls focus back into the top card.
 */
#include "widgets/DialogHost.h"

#include "theme/AppTheme.h"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QStyleHints>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// Set by each host's constructor, and cleared on destruction only if it still points at that host.
DialogHost *g_current = nullptr;
const QColor kBarrier(0, 0, 0, 0x8A);
} // namespace

// The barrier and the card of one dialog; fills the host.
class DialogLayer : public QWidget {
public:
    // Mouse events stop at the layer instead of reaching the host or the page. The layer takes no
    // focus, so focus lands in the card.
    DialogLayer(QWidget *parent, QWidget *content, const DialogOptions &options)
        : QWidget(parent), _options(options) {
        setAttribute(Qt::WA_NoMousePropagation);
        setFocusPolicy(Qt::NoFocus);
        card = new QFrame(this);
        card->setObjectName(options.name.isEmpty() ? QStringLiteral("dialogCard") : options.name);
        card->setFocusPolicy(Qt::StrongFocus);
        card->setAttribute(Qt::WA_StyledBackground);
        // A card of fixed colour draws its own text colour, whatever the theme.
        const QColor text = options.background.lightness() >= 128 ? AppTheme::textOnWhite : QColor(Qt::white);
        // The selector uses the card's object name, so frames inside the content don't take the
        // card fill. The chained arg calls fill %1 and %2, then %3 with the radius, then %4 with
        // the text colour.
        card->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: %3px; } QLabel { color: %4; }")
                                .arg(card->objectName(), AppTheme::css(options.background))
                                .arg(options.radius)
                                .arg(AppTheme::css(text)));
        auto *layout = new QVBoxLayout(card);
        layout->setContentsMargins(options.padding, options.padding, options.padding, options.padding);
        layout->setSpacing(0);
        layout->addWidget(content);
        // Lets the card refit when its content asks for a new layout.
        card->installEventFilter(this);
    }

    void layoutCard() {
        const int inset = _options.horizontalInset.value_or(DialogHost::kHorizontalInset);
        // With width 420, a 400-wide layer and inset 40, the card is min(420, 400 - 80) = 320
        // wide.
        const int width = std::min(_options.width, std::max(0, this->width() - 2 * inset));
        const int maxHeight = std::max(0, height() - 2 * DialogHost::kVerticalInset);
        QLayout *layout = card->layout();
        // Invalidating first makes the hints reflect the content as it is now.
        layout->invalidate();
        // Height-for-width answers the height of wrapped text at the chosen width. The result is
        // raised to the minimum height and then capped: a 600-high layer caps it at 552.
        int wanted = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
        wanted = std::max(wanted, layout->totalMinimumSize().height());
        const int height = std::min(wanted, maxHeight);
        card->setGeometry((this->width() - width) / 2, (this->height() - height) / 2, width, height);
    }

    bool eventFilter(QObject *watched, QEvent *event) override {
        // The content changed size (an error line appeared): fit the card again.
        if (watched == card && event->type() == QEvent::LayoutRequest)
            layoutCard();
        // Returning false lets the card still handle its own layout request.
        return false;
    }

    std::function<void()> onBarrier;
    QFrame *card = nullptr;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.fillRect(rect(), kBarrier);
    }
    void resizeEvent(QResizeEvent *) override { layoutCard(); }
    void mousePressEvent(QMouseEvent *event) override {
        // Only a press that starts outside the card can count towards a barrier click.
        _pressedOnBarrier = !card->geometry().contains(event->position().toPoint());
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent *event) override {
        event->accept();
        // A drag from inside the card that ends on the barrier does not close the dialog.
        const bool click = _pressedOnBarrier && !card->geometry().contains(event->position().toPoint());
        _pressedOnBarrier = false;
        if (click && onBarrier)
            onBarrier();
    }
    // Accepting double clicks and wheel events keeps them from reaching the page below.
    void mouseDoubleClickEvent(QMouseEvent *event) override { event->accept(); }
    void wheelEvent(QWheelEvent *event) override { event->accept(); }
    void keyPressEvent(QKeyEvent *event) override {
        // barrierDismissible is checked inside onBarrier, so Escape does nothing on a dialog that
        // cannot be dismissed.
        if (event->key() == Qt::Key_Escape && onBarrier) {
            event->accept();
            onBarrier();
            return;
        }
        // Nothing typed in a dialog reaches the page below.
        event->accept();
    }

private:
    DialogOptions _options;
    bool _pressedOnBarrier = false;
};

// Shared by every handle copy and by the host's list. The guarded pointers go null when the host
// or layer is destroyed. The open flag makes closing one-shot.
struct DialogHandle::State {
    QPointer<DialogHost> host;
    QPointer<DialogLayer> layer;
    Completer<QVariant> result;
    bool barrierDismissible = true;
    QPointer<QWidget> initialFocus;
    bool open = true;
};

bool DialogHandle::close(QVariant value) const {
    if (!_state || !_state->open)
        return false;
    // When the host is already gone there is no layer to remove, so the State is only marked
    // closed and the result completed.
    if (_state->host) {
        _state->host->closeDialog(_state, std::move(value));
    } else {
        _state->open = false;
        _state->result.complete(std::move(value));
    }
    return true;
}

bool DialogHandle::closeThenRun(const std::function<void()> &action, QVariant value) const {
    if (!close(std::move(value)))
        return false;
    // The action runs only after a close this call performed.
    if (action)
        action();
    return true;
}

bool DialogHandle::isOpen() const {
    return _state && _state->open;
}

Completer<QVariant> DialogHandle::result() const {
    // A default handle answers a fresh Completer.
    return _state ? _state->result : Completer<QVariant>();
}

QWidget *DialogHandle::card() const {
    return _state && _state->open && _state->layer ? _state->layer->card : nullptr;
}

// The host starts hidden and appears only while a dialog is open. The application-wide filter
// watches every widget's mouse events for the double-click guard.
DialogHost::DialogHost(QWidget *parent) : QWidget(parent) {
    g_current = this;
    setObjectName(QStringLiteral("dialogHost"));
    hide();
    qApp->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) { keepFocusInTopCard(now); });
}

DialogHost::~DialogHost() {
    qApp->removeEventFilter(this);
    // Closing everything completes each result, so awaiters resume with an invalid value instead
    // of waiting forever.
    closeAll();
    if (g_current == this)
        g_current = nullptr;
}

DialogHost *DialogHost::current() {
    return g_current;
}

DialogHandle DialogHost::open(QWidget *content, const DialogOptions &options) {
    auto state = std::make_shared<DialogHandle::State>();
    state->host = this;
    state->barrierDismissible = options.barrierDismissible;
    state->initialFocus = options.initialFocus;
    auto *layer = new DialogLayer(this, content, options);
    state->layer = layer;
    // The callback holds the State weakly. After the State is gone, or once it is closed, a
    // barrier click or Escape does nothing.
    std::weak_ptr<DialogHandle::State> weak = state;
    layer->onBarrier = [this, weak] {
        const auto state = weak.lock();
        if (state && state->open && state->barrierDismissible)
            closeDialog(state, {});
    };
    // The State goes onto the list before updateVisibility, which hides the host when the list is
    // empty.
    _open.push_back(state);
    layer->setGeometry(rect());
    updateVisibility();
    layer->show();
    // Raising puts the new layer above earlier dialogs, so it receives input first.
    layer->raise();
    layer->layoutCard();
    // Focus goes to initialFocus if it still exists, and otherwise to the card.
    if (state->initialFocus)
        state->initialFocus->setFocus(Qt::OtherFocusReason);
    else
        layer->card->setFocus(Qt::OtherFocusReason);
    Q_EMIT dialogOpened();
    DialogHandle handle;
    handle._state = state;
    return handle;
}

void DialogHost::closeDialog(const std::shared_ptr<DialogHandle::State> &state, QVariant value) {
    // A second close of the same State returns here, so its result completes once.
    if (!state->open)
        return;
    state->open = false;
    _open.erase(std::remove(_open.begin(), _open.end(), state), _open.end());
    // Closed by a click (no press since the last release): that click may be the first of a
    // double click whose second would land on what lay below.
    if (_releasedLast)
        _swallowDoubleClickUntil = _lastReleaseAt + QGuiApplication::styleHints()->mouseDoubleClickInterval();
    if (state->layer) {
        state->layer->hide();
        // Later: the close may come from a click inside the card.
        state->layer->deleteLater();
    }
    updateVisibility();
    // The dialog now on top takes the focus back.
    if (!_open.empty()) {
        if (auto *layer = _open.back()->layer.data())
            layer->card->setFocus(Qt::OtherFocusReason);
    }
    // The result completes after the layer is gone and the host updated, so resumed code sees the
    // dialog closed.
    state->result.complete(std::move(value));
    Q_EMIT dialogClosed();
}

void DialogHost::closeAll() {
    // Always takes the top entry, because closeDialog erases it from the list. Dialogs therefore
    // close top first.
    while (!_open.empty()) {
        auto state = _open.back();
        closeDialog(state, {});
    }
}

std::vector<DialogHandle> DialogHost::openDialogs() const {
    std::vector<DialogHandle> handles;
    for (const auto &state : _open) {
        DialogHandle handle;
        // The handles share each dialog's State, so closing through one of them closes the dialog
        // itself.
        handle._state = state;
        handles.push_back(handle);
    }
    return handles;
}

int DialogHost::openCount() const {
    return static_cast<int>(_open.size());
}

QWidget *DialogHost::topCard() const {
    // Null when nothing is open, or when the top layer has already been destroyed.
    if (_open.empty() || !_open.back()->layer)
        return nullptr;
    return _open.back()->layer->card;
}

void DialogHost::updateVisibility() {
    if (_open.empty()) {
        hide();
        return;
    }
    // The host covers its whole parent. Without a parent it keeps its current geometry.
    setGeometry(parentWidget() ? parentWidget()->rect() : geometry());
    show();
    raise();
}

void DialogHost::resizeEvent(QResizeEvent *) {
    for (const auto &state : _open) {
        // Each layer's resize then refits its own card.
        if (state->layer)
            state->layer->setGeometry(rect());
    }
}

bool DialogHost::eventFilter(QObject *watched, QEvent *event) {
    // Widgets only: the window also sees the press that begins a double click, which widgets
    // get as the double click itself.
    if (!watched->isWidgetType())
        return false;
    switch (event->type()) {
    // A new press starts a new click sequence, so any pending swallow ends here.
    case QEvent::MouseButtonPress:
        _releasedLast = false;
        _swallowDoubleClickUntil.reset();
        _swallowRelease = false;
        break;
    case QEvent::MouseButtonRelease:
        // Only the first release after a swallowed double click is dropped, and that also resets
        // the flag.
        if (std::exchange(_swallowRelease, false))
            return true;
        _lastReleaseAt = qint64(static_cast<QMouseEvent *>(event)->timestamp());
        _releasedLast = true;
        break;
    case QEvent::MouseButtonDblClick: {
        _releasedLast = false;
        // The window is used once: it is cleared whether or not this double click falls inside it.
        const auto until = std::exchange(_swallowDoubleClickUntil, std::nullopt);
        if (until && qint64(static_cast<QMouseEvent *>(event)->timestamp()) <= *until) {
            _swallowRelease = true;
            return true;
        }
        break;
    }
    default:
        break;
    }
    // No other event is ever consumed.
    return false;
}

void DialogHost::keepFocusInTopCard(QWidget *now) {
    QWidget *card = topCard();
    // There is nothing to do when no dialog is open, when focus left the application (now is
    // null), or when focus is already in the card.
    if (!card || !now || now == card || card->isAncestorOf(now))
        return;
    // Focus left the top card (a Tab past its last field, a click that slipped through):
    // bring it back to the card.
    card->setFocus(Qt::OtherFocusReason);
}

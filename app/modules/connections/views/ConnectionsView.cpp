/*
 * Registers the connections page under /home and builds its view: a stacked widget that switches
 * between a spinner, an empty message and a column of connection cards, wrapped in a
 * pull-to-refresh area, with a round floating button that closes every connection. A change to the
 * controller's connection data only starts a one-frame single-shot timer. A burst of updates
 * therefore ends in one syncCards pass, which reuses cards by entry key, redraws only entries
 * whose revision moved, parks removed cards in a spare pool and reorders the layout only where it
 * differs. Count and loading changes go straight to updateState, which picks the page that shows.
 * Closing one connection or all of them goes through a confirmation dialog, then a detached
 * coroutine on the controller, and the result is reported in a snackbar.
 */
#include "modules/connections/views/ConnectionsView.h"

#include "engine/manager/ClashManager.h"
#include "foundation/Detached.h"
#include "modules/connections/bindings/ConnectionsBinding.h"
#include "modules/connections/controllers/ConnectionsController.h"
#include "modules/connections/widgets/ConnectionCard.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"
#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"
#include "widgets/AlertDialogFrame.h"
#include "widgets/Columns.h"
#include "widgets/DialogHost.h"
#include "widgets/PullToRefresh.h"
#include "widgets/SnackbarHost.h"
#include "widgets/Spinner.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QColor kMuted(0x9E, 0x9E, 0x9E);
const QColor kRed(0xF4, 0x43, 0x36);
constexpr int kFabSize = 56;

// The route is registered while the file's statics initialise. The first lambda runs
// ConnectionsBinding::dependencies() and the second builds a fresh view.
const AppPages::Registration kConnectionsRoute{AppPage::child(
    QStringLiteral("/home"), QStringLiteral("/connections"), [] { ConnectionsBinding::dependencies(); },
    [] { return new ConnectionsView; })};

// A confirmation as a Material alert dialog: "取消" and a red "确定" that runs onConfirm.
void confirm(const QString &title, const QString &message, std::function<void()> onConfirm) {
    // With no current dialog host nothing is shown and onConfirm never runs, so the request is
    // dropped without a trace.
    DialogHost *host = DialogHost::current();
    if (!host)
        return;
    auto *text = new QLabel(message);
    // The message names the connection's host, as the core reported it.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setFont(AppTheme::font(16));
    auto *frame = new AlertDialogFrame(title, text);
    // The dialog is opened before its buttons are added, so each button's lambda can capture the
    // handle by value.
    DialogHandle dialog = host->open(frame, AlertDialogFrame::dialogOptions());
    // Cancelling only closes the dialog; onConfirm is moved into the confirm button's lambda
    // alone.
    frame->addAction(QStringLiteral("取消"), [dialog] { dialog.close(); });
    QPushButton *ok = frame->addAction(QStringLiteral("确定"), [dialog, onConfirm = std::move(onConfirm)] {
        dialog.closeThenRun(onConfirm);
    });
    // Only the confirm button is tinted red, through its own style sheet.
    ok->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::css(kRed)));
}

} // namespace

// The controller must be in the container, because it is dereferenced below without a check.
ConnectionsView::ConnectionsView(QWidget *parent)
    : QWidget(parent), _controller(DependencyContainer::instance().find<ConnectionsController>()),
      _states(new QStackedWidget), _syncTimer(new QTimer(this)) {
    setObjectName(QStringLiteral("connectionsView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    // The three pages are parented to _states and added as loading, empty, list. updateState picks
    // among them by pointer, not by index.
    _loading = centredColumn({new Spinner(36, 4)}, {}, _states);
    auto *emptyIcon = MaterialIcon::label(0xf062c, 64, kMuted);
    _emptyText = new QLabel;
    _emptyText->setFont(AppTheme::font(16));
    _emptyText->setAlignment(Qt::AlignCenter);
    _emptyText->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::css(kMuted)));
    _empty = centredColumn({emptyIcon, _emptyText}, {16}, _states);
    _list = new QWidget(_states);
    _cardsLayout = new QVBoxLayout(_list);
    _cardsLayout->setContentsMargins(16, 16, 16, 16);
    _cardsLayout->setSpacing(12);
    // The trailing stretch keeps the cards packed at the top. syncCards only inserts at indices 0
    // to n-1, so the stretch stays after the last card.
    _cardsLayout->addStretch(1);
    _states->addWidget(_loading);
    _states->addWidget(_empty);
    _states->addWidget(_list);

    _refresh = new PullToRefresh(_states, this);
    layout->addWidget(_refresh);
    // The refresh callback holds the controller through a QPointer, so a pull after the controller
    // is destroyed does nothing.
    QPointer<ConnectionsController> controller(_controller.get());
    _refresh->setOnRefresh([controller]() -> QCoro::Task<void> {
        if (controller)
            co_await controller->refreshConnections();
    });

    _closeAll = new QToolButton(this);
    _closeAll->setObjectName(QStringLiteral("closeAllConnections"));
    _closeAll->setToolTip(QStringLiteral("关闭所有连接"));
    _closeAll->setAccessibleName(_closeAll->toolTip());
    _closeAll->setIcon(MaterialIcon::icon(0xe169, 24, Qt::white));
    _closeAll->setIconSize(QSize(24, 24));
    _closeAll->setFixedSize(kFabSize, kFabSize);
    _closeAll->setCursor(Qt::PointingHandCursor);
    // A radius of half the 56 px size, 28 px, makes the button a circle.
    _closeAll->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: %2px; }")
                                 .arg(AppTheme::css(AppTheme::colors().primary))
                                 .arg(kFabSize / 2));
    connect(_closeAll, &QToolButton::clicked, this, [this] { confirmCloseAll(); });

    // The timer is single-shot with a 16 ms interval, and scheduleSync starts it only when idle,
    // so every data change within one frame collapses into one syncCards call.
    _syncTimer->setSingleShot(true);
    _syncTimer->setInterval(kFrameMs);
    connect(_syncTimer, &QTimer::timeout, this, [this] { syncCards(); });

    // Data changes go through the timer, while count and loading changes update the shown page at
    // once.
    _controller->connectionsData.subscribe(this, [this] { scheduleSync(); });
    _controller->connectionCount.subscribe(this, [this] { updateState(); });
    _controller->isLoading.subscribe(this, [this] { updateState(); });
    // An initial sync builds cards for entries already present and picks the first page without
    // waiting for a change.
    syncCards();
}

ConnectionsView::~ConnectionsView() = default;

void ConnectionsView::scheduleSync() {
    // Restarting a running timer would push the sync back on every event. Leaving it running
    // bounds the delay at one frame even under a constant stream.
    if (!_syncTimer->isActive())
        _syncTimer->start();
}

void ConnectionsView::syncNow() {
    // Stopping first drops the pending sync, so the same state is not applied twice.
    _syncTimer->stop();
    syncCards();
}

void ConnectionsView::syncCards() {
    // Entries are walked in reverse, so the last entry becomes the top card.
    const auto &entries = _controller->connections().entries();
    std::vector<ConnectionCard *> order;
    order.reserve(entries.size());
    // kept collects the cards still in use. Whatever is left in _cards after the loop belongs to
    // entries that are gone.
    QHash<quint64, Shown> kept;
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        Shown shown{nullptr, 0};
        if (auto found = _cards.find(entry->key); found != _cards.end()) {
            shown = *found;
            // Erasing each matched key leaves only stale cards in _cards for the loop below.
            _cards.erase(found);
        }
        if (!shown.card) {
            // A card for a new entry comes from the spare pool before a new one is made. Only
            // freshly made cards get the closeRequested connection, so a reused card is never
            // connected twice.
            if (!_spare.empty()) {
                shown.card = _spare.back();
                _spare.pop_back();
            } else {
                shown.card = new ConnectionCard(_list);
                connect(shown.card, &ConnectionCard::closeRequested, this,
                        [this](const QString &id, const QString &title) { confirmClose(id, title); });
            }
        }
        // setRecord runs only when the entry's revision differs from the one the card last showed,
        // so an unchanged entry costs no repaint or relayout.
        if (shown.revision != entry->revision) {
            shown.card->setRecord(entry->record);
            shown.revision = entry->revision;
        }
        kept.insert(entry->key, shown);
        order.push_back(shown.card);
    }
    // Stale cards leave the layout and are hidden, but not deleted, so later entries can take
    // them.
    for (const Shown &gone : std::as_const(_cards)) {
        _cardsLayout->removeWidget(gone.card);
        gone.card->hide();
        _spare.push_back(gone.card);
    }
    _cards = std::move(kept);
    // Comparing the pointer sequences skips all layout work when the order is unchanged, for
    // example when only revisions moved.
    if (order != _order) {
        // Only cards out of place move; a new card on top is one insertion.
        for (int i = 0; i < int(order.size()); ++i) {
            // Example: old order A, B and new order N, A, B. At index 0 the item is A, so N is
            // inserted there; A and B then sit at 1 and 2 and are skipped.
            QLayoutItem *item = _cardsLayout->itemAt(i);
            if (item && item->widget() == order[std::size_t(i)])
                continue;
            // removeWidget before insertWidget keeps a card from being in the layout twice. show()
            // is needed because recycled cards were hidden.
            _cardsLayout->removeWidget(order[std::size_t(i)]);
            _cardsLayout->insertWidget(i, order[std::size_t(i)]);
            order[std::size_t(i)]->show();
        }
        _order = std::move(order);
    }
    // The list page may need to appear or vanish after any sync.
    updateState();
}

void ConnectionsView::updateState() {
    const int count = _controller->connectionCount.get();
    QWidget *shown = _list;
    // Loading wins only while there are no connections, so a refresh does not hide cards already
    // shown. A stopped core then shows the empty page even when the count is above zero.
    if (_controller->isLoading.get() && count == 0) {
        shown = _loading;
    } else if (!_controller->clashManager.isRunning()) {
        _emptyText->setText(QStringLiteral("core未运行，无法获取连接信息"));
        shown = _empty;
    } else if (count == 0) {
        _emptyText->setText(QStringLiteral("当前没有活跃连接"));
        shown = _empty;
    }
    _states->setCurrentWidget(shown);
    // Only over the list: with the core stopped there is nothing to close, and asking fails.
    _closeAll->setVisible(count > 0 && shown == _list);
    // placeCloseAll also raises the button above its siblings after the page switch.
    placeCloseAll();
}

QString ConnectionsView::shownState() const {
    // The answer comes from the current page pointer; any other widget counts as the list.
    if (_states->currentWidget() == _loading)
        return QStringLiteral("loading");
    if (_states->currentWidget() == _empty)
        return QStringLiteral("empty");
    return QStringLiteral("list");
}

QString ConnectionsView::emptyText() const {
    return _emptyText->text();
}

std::vector<ConnectionCard *> ConnectionsView::cards() const {
    // Returns a copy of the order set by the last sync that changed it.
    return _order;
}

void ConnectionsView::resizeEvent(QResizeEvent *event) {
    // The base class runs first, then the button is pinned 16 px from the bottom-right corner of
    // the new size.
    QWidget::resizeEvent(event);
    placeCloseAll();
}

void ConnectionsView::placeCloseAll() {
    // Example: at 400×600 the button's top-left is (328, 528).
    _closeAll->move(width() - kFabSize - 16, height() - kFabSize - 16);
    _closeAll->raise();
}

void ConnectionsView::confirmClose(const QString &id, const QString &title) {
    // The dialog and the task can outlive this view, so they capture only a QPointer to the
    // controller and the id by value, never this.
    QPointer<ConnectionsController> controller(_controller.get());
    confirm(QStringLiteral("关闭连接"), QStringLiteral("确定要关闭与 ") + title + QStringLiteral(" 的连接吗？"), [controller, id] {
        startDetached(QStringLiteral("关闭连接"), [controller, id]() -> QCoro::Task<void> {
            // If the controller is gone by the time the task runs, nothing is closed and no
            // snackbar appears.
            if (!controller)
                co_return;
            const bool closed = co_await controller->closeConnection(id);
            // Success and failure share the same options; only the message differs.
            const SnackbarOptions shortly{std::nullopt, std::nullopt, 2000};
            if (closed)
                SnackbarHost::show(QStringLiteral("成功"), QStringLiteral("已关闭连接"), shortly);
            else
                SnackbarHost::show(QStringLiteral("失败"), QStringLiteral("关闭连接失败"), shortly);
        });
    });
}

void ConnectionsView::confirmCloseAll() {
    // This follows the same flow as confirmClose, but for every connection at once, with no id to
    // pass.
    QPointer<ConnectionsController> controller(_controller.get());
    confirm(QStringLiteral("关闭所有连接"), QStringLiteral("确定要关闭所有活跃连接吗？"), [controller] {
        startDetached(QStringLiteral("关闭所有连接"), [controller]() -> QCoro::Task<void> {
            // A destroyed controller again ends the task silently.
            if (!controller)
                co_return;
            const bool closed = co_await controller->closeAllConnections();
            const SnackbarOptions shortly{std::nullopt, std::nullopt, 2000};
            if (closed)
                SnackbarHost::show(QStringLiteral("成功"), QStringLiteral("已关闭所有连接"), shortly);
            else
                SnackbarHost::show(QStringLiteral("失败"), QStringLiteral("关闭所有连接失败"), shortly);
        });
    });
}

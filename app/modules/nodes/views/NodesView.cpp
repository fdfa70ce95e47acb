#include "modules/nodes/views/NodesView.h"

#include "foundation/Detached.h"
#include "modules/dashboard/widgets/RoundedBox.h"
#include "modules/nodes/bindings/NodesBinding.h"
#include "modules/nodes/controllers/NodesController.h"
#include "modules/nodes/widgets/NodeList.h"
#include "modules/nodes/widgets/RefreshIconButton.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"
#include "routes/Navigator.h"
#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"
#include "widgets/Columns.h"
#include "widgets/DraggableScaffold.h"
#include "widgets/PullToRefresh.h"
#include "widgets/Spinner.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QColor kBlue(0x21, 0x96, 0xF3);
const QColor kMuted(0x9E, 0x9E, 0x9E);

const AppPages::Registration kNodesRoute{AppPage::route(QStringLiteral("/nodes"), [] { NodesBinding::dependencies(); },
                                                        [] { return new NodesView; })};

QLabel *textLabel(const QString &text, int size, QFont::Weight weight = QFont::Normal) {
    auto *label = new QLabel(text);
    label->setFont(AppTheme::font(size, weight));
    return label;
}

// The page's panel: the page colour with round top corners and a faint shadow above, painted. A
// graphics effect would blur the whole panel again at every change inside it.
class NodesPanel : public QWidget {
public:
    static constexpr int kShadow = 6;
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        constexpr int kRadius = 16;
        // Only the band of the top corners and the shadow above them is shaped; below it the face
        // is a plain fill, which every frame of the scrolled list repaints behind the cards.
        const int band = kShadow + kRadius + kShadow / 2;
        painter.fillRect(0, band, width(), height() - band, AppTheme::colors().pageBackground);
        painter.setClipRect(0, 0, width(), band);
        painter.setRenderHint(QPainter::Antialiasing);
        // Below the bottom edge: only the top corners are round.
        const QRectF face(0, kShadow, width(), band - kShadow + kRadius);
        painter.setPen(Qt::NoPen);
        for (int ring = 1; ring <= kShadow / 2; ++ring) {
            painter.setBrush(QColor(0, 0, 0, 4));
            const qreal spread = ring * 2;
            painter.drawRoundedRect(face.adjusted(0, -spread, 0, 0), kRadius + spread / 2, kRadius + spread / 2);
        }
        painter.setBrush(AppTheme::colors().pageBackground);
        painter.drawRoundedRect(face, kRadius, kRadius);
    }
};

// Runs an action of the controller that outlives nothing: it ends when the page is gone.
template<typename F>
void run(const std::shared_ptr<NodesController> &controller, const QString &what, F action) {
    QPointer<NodesController> guard(controller.get());
    startDetached(what, [guard, action]() -> QCoro::Task<void> {
        if (guard)
            co_await action(guard.data());
    });
}

} // namespace

NodesView::NodesView(QWidget *parent)
    : QWidget(parent), _controller(DependencyContainer::instance().find<NodesController>()) {
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The bar.
    auto *bar = new QWidget(body);
    // 60 high down to the panel's face: the panel's shadow takes the bar's last points.
    bar->setFixedHeight(60 - NodesPanel::kShadow);
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(12, 0, 12, 0);
    _back = new QToolButton(bar);
    _back->setObjectName(QStringLiteral("nodesBack"));
    _back->setAutoRaise(true);
    _back->setIcon(MaterialIcon::icon(0xe092, 22, Qt::white));
    _back->setIconSize(QSize(22, 22));
    _back->setCursor(Qt::PointingHandCursor);
    _back->setAccessibleName(QStringLiteral("返回"));
    barLayout->addWidget(_back);
    auto *title = textLabel(QStringLiteral("节点列表"), 18, QFont::Bold);
    title->setStyleSheet(QStringLiteral("color: white;"));
    title->setAlignment(Qt::AlignCenter);
    barLayout->addWidget(title, 1);
    _testAll = new QToolButton(bar);
    _testAll->setAutoRaise(true);
    _testAll->setIcon(MaterialIcon::icon(0xe424, 24, AppTheme::colors().icon));
    _testAll->setIconSize(QSize(24, 24));
    _testAll->setToolTip(QStringLiteral("测试所有节点延迟"));
    _testAll->setAccessibleName(QStringLiteral("测试所有节点延迟"));
    _testAll->setCursor(Qt::PointingHandCursor);
    barLayout->addWidget(_testAll);
    _refresh = new RefreshIconButton(bar);
    barLayout->addWidget(_refresh);
    column->addWidget(bar);

    // The panel.
    _panel = new NodesPanel(body);
    _panel->setObjectName(QStringLiteral("nodesPanel"));
    auto *panelLayout = new QVBoxLayout(_panel);
    panelLayout->setContentsMargins(0, NodesPanel::kShadow, 0, 0);
    _states = new QStackedWidget(_panel);
    panelLayout->addWidget(_states);
    column->addWidget(_panel, 1);

    auto *loadingText = textLabel(QStringLiteral("正在加载节点列表..."), 16);
    loadingText->setStyleSheet(QStringLiteral("color: #616161;"));
    _initializing = centredColumn({new Spinner(36, 4), loadingText}, {20});
    _loading = centredColumn({new Spinner(36, 4)}, {});
    _emptyRefresh = new QPushButton;
    _emptyRefresh->setObjectName(QStringLiteral("nodesEmptyRefresh"));
    _emptyRefresh->setFont(AppTheme::font(14));
    _emptyRefresh->setCursor(Qt::PointingHandCursor);
    _emptyRefresh->setStyleSheet(QStringLiteral("#nodesEmptyRefresh { color: white; background: %1; border: none; "
                                                "border-radius: 4px; padding: 8px 16px; }"
                                                "#nodesEmptyRefresh:disabled { background: %2; }")
                                     .arg(AppTheme::css(kBlue), AppTheme::css(AppTheme::colors().disabled)));
    _emptySpinner = new Spinner(16, 2, Qt::white, _emptyRefresh);
    _emptySpinner->move(16, 0);
    _emptySpinner->hide();
    _emptyTitle = textLabel(QStringLiteral("没有可用的节点"), 16);
    // Why the service's list was refused, under the title; hidden for a list that was empty.
    _emptyReason = textLabel(QString(), 14);
    _emptyReason->setObjectName(QStringLiteral("nodesRefusal"));
    _emptyReason->setStyleSheet(QStringLiteral("color: #757575;"));
    _emptyReason->setWordWrap(true);
    _emptyReason->setAlignment(Qt::AlignCenter);
    _emptyReason->setFixedWidth(400);
    _emptyReason->setContentsMargins(0, 8, 0, 0);
    _emptyReason->hide();
    _empty = centredColumn({MaterialIcon::label(0xe173, 64, kMuted), _emptyTitle, _emptyReason, _emptyRefresh}, {16, 0, 24});
    _list = new NodeList([this](const NodeModel &node) {
        const NodesController &c = *_controller;
        return NodeList::State{node.id && *node.id == c.selectedNodeId.get(), c.latencyOf(node), c.isCoreRunning.get()};
    });
    connect(_list, &NodeList::chosen, this, [this](const NodeModel &chosen) { _controller->selectNode(chosen); });
    connect(_list, &NodeList::testRequested, this, [this](const NodeModel &tested) {
        run(_controller, QStringLiteral("测试节点延迟"), [tested](NodesController *c) { return c->testNodeLatency(tested); });
    });
    _listArea = new PullToRefresh(_list);
    // The list always scrolls, so a short list can be pulled too.
    _listArea->setMinimumHeight(1);
    for (QWidget *state : {_initializing, _loading, _empty, static_cast<QWidget *>(_listArea)})
        _states->addWidget(state);

    // A pill: a radius of half its height or more rounds both ends whole.
    _badge = new RoundedBox({.fill = QColor(0x1E, 0x88, 0xE5), .radius = 20}, _panel);
    _badge->setObjectName(QStringLiteral("nodesRefreshingBadge"));
    auto *badgeShadow = new QGraphicsDropShadowEffect(_badge);
    badgeShadow->setBlurRadius(4);
    badgeShadow->setOffset(0, 2);
    badgeShadow->setColor(QColor(0, 0, 0, 51));
    _badge->setGraphicsEffect(badgeShadow);
    auto *badgeLayout = new QHBoxLayout(_badge);
    badgeLayout->setContentsMargins(12, 6, 12, 6);
    badgeLayout->setSpacing(8);
    badgeLayout->addWidget(new Spinner(16, 2, Qt::white, _badge));
    auto *badgeText = textLabel(QStringLiteral("正在刷新..."), 12);
    badgeText->setStyleSheet(QStringLiteral("color: white;"));
    badgeLayout->addWidget(badgeText);
    _badge->hide();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new DraggableScaffold(body, kBlue));

    connect(_back, &QToolButton::clicked, this, [] {
        if (Navigator *navigator = Navigator::current())
            navigator->pop();
    });
    connect(_testAll, &QToolButton::clicked, this, [this] {
        run(_controller, QStringLiteral("测试所有节点延迟"), [](NodesController *c) { return c->testAllNodesLatency(); });
    });
    const auto refresh = [this] {
        run(_controller, QStringLiteral("手动刷新节点列表"), [](NodesController *c) { return c->refreshNodes(); });
    };
    connect(_refresh, &QAbstractButton::clicked, this, refresh);
    connect(_emptyRefresh, &QPushButton::clicked, this, refresh);
    QPointer<NodesController> controller(_controller.get());
    _listArea->setOnRefresh([controller]() -> QCoro::Task<void> {
        if (controller)
            co_await controller->fetchNodes();
    });

    NodesController &c = *_controller;
    c.nodes.subscribe(this, [this] {
        _list->setNodes(_controller->nodes.get());
        updateState();
    });
    for (ObservableBase *state :
         std::initializer_list<ObservableBase *>{&c.isInitializing, &c.isLoading, &c.isRefreshing, &c.loadError})
        state->subscribe(this, [this] { updateState(); });
    for (ObservableBase *state : std::initializer_list<ObservableBase *>{&c.selectedNodeId, &c.latencies, &c.isCoreRunning})
        state->subscribe(this, [this] { _list->refreshStates(); });
    c.isCoreRunning.subscribe(this, [this] { _testAll->setVisible(_controller->isCoreRunning.get()); });
    _testAll->setVisible(c.isCoreRunning.get());
    _list->setNodes(c.nodes.get());
    updateState();
}

NodesView::~NodesView() = default;

void NodesView::updateState() {
    const NodesController &c = *_controller;
    QWidget *shown = _listArea;
    if (c.isInitializing.get())
        shown = _initializing;
    else if (c.isLoading.get() && c.nodes.get().isEmpty())
        shown = _loading;
    else if (c.nodes.get().isEmpty())
        shown = _empty;
    _states->setCurrentWidget(shown);
    const QString refusal = c.loadError.get();
    _emptyTitle->setText(refusal.isEmpty() ? QStringLiteral("没有可用的节点") : QStringLiteral("无法读取节点列表"));
    _emptyReason->setText(refusal);
    _emptyReason->setVisible(!refusal.isEmpty());

    const bool refreshing = c.isRefreshing.get();
    _refresh->setRefreshing(refreshing);
    _emptyRefresh->setEnabled(!refreshing);
    _emptyRefresh->setText(refreshing ? QStringLiteral("正在刷新...") : QStringLiteral("刷新节点列表"));
    // While refreshing, the spinner stands where the icon was.
    _emptyRefresh->setIcon(MaterialIcon::icon(0xe514, 18, refreshing ? QColor(Qt::transparent) : QColor(Qt::white)));
    _emptySpinner->setVisible(refreshing);
    _emptySpinner->move(16, (_emptyRefresh->sizeHint().height() - 16) / 2);
    _badge->setVisible(refreshing && shown == _listArea);
    placeBadge();
}

QString NodesView::shownState() const {
    if (_states->currentWidget() == _initializing)
        return QStringLiteral("initializing");
    if (_states->currentWidget() == _loading)
        return QStringLiteral("loading");
    if (_states->currentWidget() == _empty)
        return _emptyReason->isVisibleTo(_empty) ? QStringLiteral("refused") : QStringLiteral("empty");
    return QStringLiteral("list");
}

void NodesView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    placeBadge();
}

void NodesView::placeBadge() {
    _badge->adjustSize();
    _badge->move(_panel->width() - _badge->width() - 16, NodesPanel::kShadow + 16);
    _badge->raise();
}

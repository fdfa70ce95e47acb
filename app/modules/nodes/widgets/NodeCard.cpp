#include "modules/nodes/widgets/NodeCard.h"

#include "modules/nodes/widgets/NodeStatus.h"
#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"
#include "widgets/ElidedLabel.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QColor kBlue(0x21, 0x96, 0xF3);
const QColor kMuted(0x9E, 0x9E, 0x9E);

} // namespace

NodeCard::NodeCard(NodeModel node, QWidget *parent) : QFrame(parent), _node(std::move(node)) {
    setObjectName(QStringLiteral("nodeCard"));
    setCursor(Qt::PointingHandCursor);
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setOffset(0, 1);
    shadow->setColor(QColor(0, 0, 0, 0x3D));
    setGraphicsEffect(shadow);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);

    auto *left = new QVBoxLayout;
    left->setSpacing(8);
    const QString name = _node.name.value_or(QString());
    _name = new ElidedLabel(name.isEmpty() ? QStringLiteral("未命名节点") : name, this);
    left->addWidget(_name);
    auto *details = new QHBoxLayout;
    details->setSpacing(8);
    auto *badge = new QLabel(NodeStatus::typeText(_node), this);
    badge->setObjectName(QStringLiteral("nodeTypeBadge"));
    badge->setTextFormat(Qt::PlainText);
    badge->setFont(AppTheme::font(12));
    QColor badgeBackground = kBlue;
    badgeBackground.setAlphaF(0.1f);
    badge->setStyleSheet(QStringLiteral("#nodeTypeBadge { color: %1; background: %2; border-radius: 4px; padding: 2px 6px; }")
                             .arg(AppTheme::css(kBlue), AppTheme::css(badgeBackground)));
    details->addWidget(badge, 0);
    const QString leables = _node.leables.value_or(QString());
    if (!leables.isEmpty()) {
        auto *label = new ElidedLabel(leables, this);
        label->setFont(AppTheme::font(12));
        QColor muted = AppTheme::colors().text.isValid() ? AppTheme::colors().text : kMuted;
        muted.setAlphaF(muted.alphaF() * 0.6f);
        label->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::css(muted)));
        details->addWidget(label, 1);
    } else {
        details->addStretch(1);
    }
    left->addLayout(details);
    row->addLayout(left, 1);

    auto *right = new QVBoxLayout;
    right->setSpacing(6);
    right->addStretch(1);
    _status = new QLabel(this);
    _status->setFont(AppTheme::font(14, QFont::Bold));
    right->addWidget(_status, 0, Qt::AlignRight);
    _test = new QToolButton(this);
    _test->setObjectName(QStringLiteral("nodeTestButton"));
    _test->setText(QStringLiteral("测试"));
    _test->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    _test->setIconSize(QSize(14, 14));
    _test->setFont(AppTheme::font(12));
    _test->setAutoRaise(true);
    _test->setFixedHeight(22);
    _test->setStyleSheet(QStringLiteral("#nodeTestButton { padding: 0 4px; border: none; border-radius: 4px; }"));
    connect(_test, &QToolButton::clicked, this, [this] { Q_EMIT testRequested(_node); });
    right->addWidget(_test, 0, Qt::AlignRight);
    _testSpace = new QWidget(this);
    _testSpace->setFixedSize(1, 22);
    right->addWidget(_testSpace, 0, Qt::AlignRight);
    right->addStretch(1);
    row->addLayout(right);

    setState(false, std::nullopt, false);
}

void NodeCard::setState(bool selected, std::optional<int> latency, bool coreRunning) {
    _selected = selected && _node.id.has_value();
    _name->setFont(AppTheme::font(16, _selected ? QFont::Bold : QFont::Normal));
    _status->setText(NodeStatus::text(latency));
    _status->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::css(NodeStatus::color(latency))));
    _test->setIcon(MaterialIcon::icon(0xe424, 14, NodeStatus::testIconColor(latency)));
    _test->setVisible(coreRunning);
    _testSpace->setVisible(!coreRunning);
    static_cast<QGraphicsDropShadowEffect *>(graphicsEffect())->setBlurRadius(_selected ? 6 : 3);
    applyFrame();
}

void NodeCard::applyFrame() {
    const QString border = _selected ? QStringLiteral("1.5px solid %1").arg(AppTheme::css(kBlue)) : QStringLiteral("none");
    setStyleSheet(QStringLiteral("#nodeCard { background: %1; border-radius: 10px; border: %2; }")
                      .arg(AppTheme::css(AppTheme::colors().card), border));
}

QString NodeCard::statusText() const {
    return _status->text();
}

void NodeCard::mousePressEvent(QMouseEvent *event) {
    // The card is a control: a press on it must not start a window drag.
    event->accept();
}

void NodeCard::mouseReleaseEvent(QMouseEvent *event) {
    QFrame::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT chosen(_node);
}

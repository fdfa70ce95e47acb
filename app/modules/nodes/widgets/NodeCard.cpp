#include "modules/nodes/widgets/NodeCard.h"

#include "modules/nodes/widgets/NodeStatus.h"
#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"

#include <QFontMetrics>
#include <QHash>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmapCache>

#include <algorithm>
#include <cmath>

namespace {

const QColor kBlue(0x21, 0x96, 0xF3);
const QColor kMuted(0x9E, 0x9E, 0x9E);

constexpr int kInset = 12;
constexpr int kRadius = 10;
constexpr int kTestHeight = 22;
constexpr int kBadgePadX = 6;
constexpr int kBadgePadY = 2;

const QFont &nameFont(bool bold) {
    static const QFont normal = AppTheme::font(16);
    static const QFont strong = AppTheme::font(16, QFont::Bold);
    return bold ? strong : normal;
}

const QFont &smallFont() {
    static const QFont font = AppTheme::font(12);
    return font;
}

const QFont &statusFont() {
    static const QFont font = AppTheme::font(14, QFont::Bold);
    return font;
}

// Sizes of the fixed fonts, measured once.
struct Metrics {
    int nameHeight = QFontMetrics(nameFont(true)).height();
    int smallHeight = QFontMetrics(smallFont()).height();
    int statusHeight = QFontMetrics(statusFont()).height();
    int testWidth = 4 + 14 + 4 + QFontMetrics(smallFont()).horizontalAdvance(QStringLiteral("测试")) + 4;
};

const Metrics &metrics() {
    static const Metrics m;
    return m;
}

// The test control's icon in each status colour, drawn once.
const QPixmap &testIcon(const QColor &colour) {
    static QHash<QRgb, QPixmap> icons;
    auto found = icons.find(colour.rgba());
    if (found == icons.end())
        found = icons.insert(colour.rgba(), MaterialIcon::pixmap(0xe424, 14, colour));
    return *found;
}

// The length of the flag a name begins with (two regional indicator letters), 0 for none.
qsizetype leadingFlag(const QString &text) {
    const auto indicator = [&](qsizetype at) {
        if (at + 1 >= text.size() || !text[at].isHighSurrogate() || !text[at + 1].isLowSurrogate())
            return false;
        const char32_t c = QChar::surrogateToUcs4(text[at], text[at + 1]);
        return c >= 0x1F1E6 && c <= 0x1F1FF;
    };
    return indicator(0) && indicator(2) ? 4 : 0;
}

// A flag as the name's font draws it, measured and drawn once for each flag, font, colour and
// screen: the colour emoji font's glyphs are compressed images, and measuring or drawing one
// decoded it again every time, which took most of a frame of the scrolled list.
struct Flag {
    QPixmap pixmap;
    qreal advance = 0;
};

const Flag &flagOf(const QString &flag, const QFont &font, const QColor &colour, qreal ratio) {
    // Bounded by the flags there are (26 x 26 letter pairs) times the two name fonts.
    static QHash<QString, Flag> drawn;
    const QString key = QStringLiteral("%1:%2:%3:%4").arg(flag, font.key()).arg(colour.rgba()).arg(ratio);
    auto found = drawn.find(key);
    if (found != drawn.end())
        return *found;
    const QFontMetricsF metrics(font);
    Flag made;
    made.advance = metrics.horizontalAdvance(flag);
    const QSizeF size(std::ceil(made.advance), std::ceil(metrics.height()));
    made.pixmap = QPixmap((size * ratio).toSize());
    made.pixmap.setDevicePixelRatio(ratio);
    made.pixmap.fill(Qt::transparent);
    QPainter painter(&made.pixmap);
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(QRectF(QPointF(0, 0), size), Qt::AlignLeft | Qt::AlignVCenter, flag);
    painter.end();
    return *drawn.insert(key, made);
}

} // namespace

NodeCard::NodeCard(NodeModel node, QWidget *parent) : QAbstractButton(parent), _test(new NodeTestButton(this)) {
    setObjectName(QStringLiteral("nodeCard"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    connect(_test, &QAbstractButton::clicked, this, [this] { Q_EMIT testRequested(_node); });
    connect(this, &QAbstractButton::clicked, this, [this] { Q_EMIT chosen(_node); });
    setNode(std::move(node));
    setState(false, std::nullopt, false);
}

void NodeCard::setNode(NodeModel node) {
    _node = std::move(node);
    const QString name = _node.name.value_or(QString());
    _name = name.isEmpty() ? QStringLiteral("未命名节点") : name;
    _typeText = NodeStatus::typeText(_node);
    _leables = _node.leables.value_or(QString());
    setAccessibleName(_name);
    _test->setAccessibleName(QStringLiteral("测试延迟: ") + _name);
    // The last node's selection and delay are not this one's: the next state is shown whole.
    _shown = false;
    update();
}

void NodeCard::setState(bool selected, std::optional<int> latency, bool coreRunning) {
    selected = selected && _node.id.has_value();
    if (_shown && selected == _selected && latency == _latency && coreRunning == _coreRunning)
        return;
    const bool statusChanged = !_shown || NodeStatus::text(latency) != NodeStatus::text(_latency);
    const bool iconChanged = !_shown || NodeStatus::testIconColor(latency) != NodeStatus::testIconColor(_latency);
    _shown = true;
    _selected = selected;
    _latency = latency;
    _coreRunning = coreRunning;
    if (iconChanged)
        _test->setIconColour(NodeStatus::testIconColor(_latency));
    _test->setVisible(_coreRunning);
    if (statusChanged)
        placeTestButton();
    describe();
    update();
}

QString NodeCard::statusText() const {
    return NodeStatus::text(_latency);
}

QColor NodeCard::statusColour() const {
    return NodeStatus::color(_latency);
}

QColor NodeCard::borderColour() const {
    return _selected ? kBlue : AppTheme::colors().card;
}

void NodeCard::describe() {
    QStringList parts{_typeText};
    if (!_leables.isEmpty())
        parts.append(_leables);
    parts.append(statusText());
    if (_selected)
        parts.append(QStringLiteral("已选中"));
    setAccessibleDescription(parts.join(QStringLiteral(", ")));
}

QRect NodeCard::face() const {
    return rect().adjusted(kShadowMargin, kShadowMargin, -kShadowMargin, -kShadowMargin);
}

int NodeCard::fixedHeight() {
    const int left = metrics().nameHeight + 8 + metrics().smallHeight + 2 * kBadgePadY;
    const int right = metrics().statusHeight + 6 + kTestHeight;
    return 2 * kShadowMargin + 2 * kInset + std::max(left, right);
}

QSize NodeCard::sizeHint() const {
    return {300, fixedHeight()};
}

QSize NodeCard::minimumSizeHint() const {
    return {2 * kShadowMargin + 2 * kInset + 80, fixedHeight()};
}

// The status over the test control, centred on the card's height and as wide as the wider of the two.
QRect NodeCard::rightColumn() const {
    const QRect content = face().adjusted(kInset, kInset, -kInset, -kInset);
    const int width = std::max(QFontMetrics(statusFont()).horizontalAdvance(statusText()), _test->width());
    const int height = metrics().statusHeight + 6 + kTestHeight;
    return {content.right() - width + 1, content.top() + (content.height() - height) / 2, width, height};
}

void NodeCard::placeTestButton() {
    const QRect column = rightColumn();
    _test->move(column.right() - _test->width() + 1, column.bottom() - kTestHeight + 1);
}

void NodeCard::resizeEvent(QResizeEvent *event) {
    QAbstractButton::resizeEvent(event);
    placeTestButton();
}

// The card's shadow, face and border, drawn once for each size and selection: every card of the
// list looks the same there, and a scrolled list repaints every card in view at every frame.
QPixmap NodeCard::background() const {
    const qreal ratio = devicePixelRatioF();
    const QString key = QStringLiteral("nodeCard:%1x%2:%3:%4:%5")
                            .arg(width())
                            .arg(height())
                            .arg(_selected)
                            .arg(ratio)
                            .arg(AppTheme::colors().card.rgba());
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap))
        return pixmap;
    pixmap = QPixmap(size() * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = face();
    // The elevation's shadow: a selected card stands higher.
    const int elevation = _selected ? 2 : 1;
    painter.setPen(Qt::NoPen);
    for (int ring = elevation + 1; ring >= 1; --ring) {
        painter.setBrush(QColor(0, 0, 0, 14));
        const qreal spread = ring * 0.8;
        painter.drawRoundedRect(card.translated(0, elevation).adjusted(-spread, -spread + 1, spread, spread),
                                kRadius + spread, kRadius + spread);
    }
    painter.setBrush(AppTheme::colors().card);
    if (_selected) {
        painter.setPen(QPen(kBlue, 1.5));
        painter.drawRoundedRect(card.adjusted(0.75, 0.75, -0.75, -0.75), kRadius, kRadius);
    } else {
        painter.drawRoundedRect(card, kRadius, kRadius);
    }
    painter.end();
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

void NodeCard::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.drawPixmap(0, 0, background());
    painter.setRenderHint(QPainter::Antialiasing);

    const QRect content = face().adjusted(kInset, kInset, -kInset, -kInset);
    const QRect right = rightColumn();
    const int leftWidth = std::max(0, right.left() - kInset - content.left());

    // The name, then the protocol badge and the label.
    const QFont &name = nameFont(_selected);
    const QFontMetrics nameMetrics(name);
    const QFontMetrics smallMetrics(smallFont());
    const int leftHeight = nameMetrics.height() + 8 + smallMetrics.height() + 2 * kBadgePadY;
    int y = content.top() + (content.height() - leftHeight) / 2;
    painter.setFont(name);
    painter.setPen(AppTheme::colors().text);
    QRectF nameLine(content.left(), y, leftWidth, nameMetrics.height());
    const qsizetype flagLength = leadingFlag(_name);
    const Flag *flag = flagLength ? &flagOf(_name.left(flagLength), name, AppTheme::colors().text, devicePixelRatioF()) : nullptr;
    if (flag && flag->advance <= leftWidth) {
        painter.drawPixmap(nameLine.topLeft(), flag->pixmap);
        nameLine.setLeft(nameLine.left() + flag->advance);
        painter.drawText(nameLine, Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(name).elidedText(_name.mid(flagLength), Qt::ElideRight, nameLine.width()));
    } else {
        painter.drawText(nameLine, Qt::AlignLeft | Qt::AlignVCenter, nameMetrics.elidedText(_name, Qt::ElideRight, leftWidth));
    }
    y += nameMetrics.height() + 8;

    painter.setFont(smallFont());
    const int badgeWidth = std::min(leftWidth, smallMetrics.horizontalAdvance(_typeText) + 2 * kBadgePadX);
    const QRect badge(content.left(), y, badgeWidth, smallMetrics.height() + 2 * kBadgePadY);
    QColor badgeFill = kBlue;
    badgeFill.setAlphaF(0.1f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(badgeFill);
    painter.drawRoundedRect(badge, 4, 4);
    painter.setPen(kBlue);
    painter.drawText(badge, Qt::AlignCenter, _typeText);
    if (!_leables.isEmpty()) {
        QColor muted = AppTheme::colors().text.isValid() ? AppTheme::colors().text : kMuted;
        muted.setAlphaF(muted.alphaF() * 0.6f);
        painter.setPen(muted);
        const int x = badge.right() + 1 + 8;
        const int width = std::max(0, content.left() + leftWidth - x);
        painter.drawText(QRect(x, badge.top(), width, badge.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         smallMetrics.elidedText(_leables, Qt::ElideRight, width));
    }

    // The status, coloured by the last delay.
    const QFontMetrics statusMetrics(statusFont());
    painter.setFont(statusFont());
    painter.setPen(statusColour());
    painter.drawText(QRect(right.left(), right.top(), right.width(), statusMetrics.height()), Qt::AlignRight | Qt::AlignVCenter,
                     statusText());
}

void NodeCard::mousePressEvent(QMouseEvent *event) {
    QAbstractButton::mousePressEvent(event);
    // The card is a control: a press on it, its shadow included, must not start a window drag.
    event->accept();
}

bool NodeCard::hitButton(const QPoint &pos) const {
    return face().contains(pos);
}

NodeTestButton::NodeTestButton(QWidget *parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("nodeTestButton"));
    setText(QStringLiteral("测试"));
    setFont(smallFont());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(metrics().testWidth, kTestHeight);
}

void NodeTestButton::setIconColour(const QColor &colour) {
    if (colour == _colour)
        return;
    _colour = colour;
    update();
}

void NodeTestButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    if (isDown() || underMouse()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x21, 0x96, 0xF3, isDown() ? 0x33 : 0x14));
        painter.drawRoundedRect(rect(), 4, 4);
    }
    painter.drawPixmap(4, (height() - 14) / 2, testIcon(_colour));
    painter.setFont(smallFont());
    painter.setPen(AppTheme::colors().text);
    painter.drawText(rect().adjusted(4 + 14 + 4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
}

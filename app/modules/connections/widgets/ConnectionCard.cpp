/*
 * Draws one connection as a single painted widget. setRecord turns a JSON record into strings
 * through ConnectionFormat, stores them, fixes the height and asks for a repaint; paintEvent then
 * lays out the header, tags and rows with plain geometry. The height and the tag layout come from
 * the same helpers, contentHeight and ruleWraps, so the size set in setRecord and resizeEvent
 * matches what paintEvent draws. The only child widget is the close button, kept vertically
 * centred at the right edge, which emits closeRequested with the stored id and title. Fonts are
 * built once in function statics, and tag icon pixmaps live in a static cache shared by all cards.
 */
#include "modules/connections/widgets/ConnectionCard.h"

#include "modules/connections/widgets/ConnectionFormat.h"
#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"
#include "widgets/AccessibleRoles.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

namespace {

const QColor kMuted(0x9E, 0x9E, 0x9E);
const QColor kRed(0xF4, 0x43, 0x36);
const QColor kChainBackground(0xE3, 0xF2, 0xFD);
const QColor kChainText(0x19, 0x76, 0xD2);
const QColor kRuleBackground(0xFF, 0xF8, 0xE1);
const QColor kRuleText(0xFF, 0xA0, 0x00);

// These pixel metrics are shared by contentHeight and paintEvent, so the measured height and the
// painted height agree.
constexpr int kInset = 12;
constexpr int kGap = 8;
constexpr int kRowGap = 4;
constexpr int kCloseSize = 40;

// Each font is built from the theme on first use and then reused on every paint.
const QFont &titleFont() {
    static const QFont font = AppTheme::font(16, QFont::Bold);
    return font;
}
const QFont &rowFont() {
    static const QFont font = AppTheme::font(14);
    return font;
}
const QFont &rowLabelFont() {
    static const QFont font = AppTheme::font(14, QFont::Medium);
    return font;
}
const QFont &tagFont() {
    static const QFont font = AppTheme::font(12, QFont::Medium);
    return font;
}
const QFont &chipFont() {
    static const QFont font = AppTheme::font(12);
    return font;
}

int lineHeight(const QFont &font) {
    return QFontMetrics(font).height();
}

// The card is painted text: read as a text, its rows as its description.
[[maybe_unused]] const bool kAccessible =
    AccessibleRoles::declare("ConnectionCard", {[](const QWidget *) { return QAccessible::StaticText; }});

// The text line is at least 14 px so the 14 px icon fits, plus 4 px of padding above and below;
// for example, a 16 px line gives 24.
int tagHeight() {
    return std::max(lineHeight(tagFont()), 14) + 8;
}

// Between two lines of tags.
constexpr int kTagRunGap = 4;

// A tag's text width: the whole text while it fits in maxWidth.
int tagTextWidth(const QString &text, int maxWidth) {
    // A little slack: elidedText() cuts a text whose advance is a fraction over its width.
    return std::min(QFontMetrics(tagFont()).horizontalAdvance(text) + 2, std::max(0, maxWidth - 8 - 14 - 4 - 8));
}

// The parts are padding 8, icon 14, gap 4, text, padding 8; for example, 60 px of text gives 94.
// The text is capped at maxWidth minus those 34 px, so a long tag ends exactly at maxWidth.
int tagWidth(const QString &text, int maxWidth) {
    return 8 + 14 + 4 + tagTextWidth(text, maxWidth) + 8;
}

// A tag: icon and text on a rounded background; answers its width.
int drawTag(QPainter &painter, int x, int y, char32_t icon, const QString &text, const QColor &background,
            const QColor &foreground, int maxWidth) {
    const QFontMetrics metrics(tagFont());
    // The same tagTextWidth sizes both the box and the elision, so the elided text fills exactly
    // the measured box.
    const int textWidth = tagTextWidth(text, maxWidth);
    const int width = tagWidth(text, maxWidth);
    const QRect box(x, y, width, tagHeight());
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawRoundedRect(box, 4, 4);
    // The two tag icons are drawn on every card of every frame: render each once.
    static QHash<char32_t, QPixmap> icons;
    // Pixmaps are looked up by icon code in a function static shared by every card.
    auto cached = icons.find(icon);
    if (cached == icons.end())
        cached = icons.insert(icon, MaterialIcon::pixmap(icon, 14, foreground));
    // The icon is centred vertically, (tag height − 14) / 2 below the tag's top.
    painter.drawPixmap(x + 8, y + (box.height() - 14) / 2, *cached);
    painter.setFont(tagFont());
    painter.setPen(foreground);
    painter.drawText(QRect(x + 8 + 14 + 4, y, textWidth, box.height()), Qt::AlignVCenter | Qt::AlignLeft,
                     metrics.elidedText(text, Qt::ElideRight, textWidth));
    return width;
}

} // namespace

ConnectionCard::ConnectionCard(QWidget *parent) : QWidget(parent), _close(new QToolButton(this)) {
    setObjectName(QStringLiteral("connectionCard"));
    // With a fixed vertical policy the card's height comes from its content and is never stretched
    // by the layout.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    _close->setAutoRaise(true);
    _close->setIcon(MaterialIcon::icon(0xe16a, 24, kRed));
    _close->setIconSize(QSize(24, 24));
    _close->setFixedSize(kCloseSize, kCloseSize);
    _close->setToolTip(QStringLiteral("关闭连接"));
    _close->setCursor(Qt::PointingHandCursor);
    // The signal carries the id and title from the last setRecord, not the record itself.
    connect(_close, &QToolButton::clicked, this, [this] { Q_EMIT closeRequested(_id, _title); });
}

void ConnectionCard::setRecord(const nlohmann::ordered_json &record) {
    using F = ConnectionFormat;
    // Every field is rebuilt from the record and the rows are cleared, so a recycled card keeps
    // nothing from its previous connection.
    _id = F::text(record, "id");
    _title = F::title(record);
    _chip = F::typeChipText(record);
    _chipColor = F::typeChipColor(F::metadataText(record, "type"));
    _chain = F::chainText(record);
    _rule = F::ruleText(record);
    _rows.clear();
    // The start row needs a "start" key, the process row a non-empty name and the traffic row both
    // counts. Source, destination and network are always added, even when empty, so a card has
    // three to six rows.
    if (record.is_object() && record.contains("start"))
        _rows.emplace_back(QStringLiteral("开始时间"), F::startTimeText(F::text(record, "start")));
    _rows.emplace_back(QStringLiteral("源地址"), F::sourceAddress(record));
    _rows.emplace_back(QStringLiteral("目标地址"), F::destinationAddress(record));
    if (const QString process = F::processName(record); !process.isEmpty())
        _rows.emplace_back(QStringLiteral("进程"), process);
    _rows.emplace_back(QStringLiteral("网络类型"), F::metadataText(record, "network").toUpper());
    if (const auto traffic = F::trafficText(record))
        _rows.emplace_back(QStringLiteral("上传/下载"), *traffic);
    // Everything is painted: the title names the card for screen readers, the rest describes it.
    setAccessibleName(_title);
    QStringList description{_chip, _chain, _rule};
    // Empty texts are dropped so the description has no blank lines.
    description.removeAll(QString());
    setAccessibleDescription((description + rows()).join(QLatin1Char('\n')));
    _close->setAccessibleName(QStringLiteral("关闭连接: ") + _title);
    // setFixedHeight runs only on a change, so records that keep the card's size request no
    // relayout.
    const int height = contentHeight(width());
    if (height != this->height())
        setFixedHeight(height);
    // The texts changed even when the height did not, so a repaint is always asked for.
    update();
}

QStringList ConnectionCard::rows() const {
    QStringList out;
    for (const auto &[label, value] : _rows)
        out << label + QStringLiteral(": ") + value;
    return out;
}

int ConnectionCard::tagsWidth(int width) const {
    // This is the room for tags: the card less both insets, the close button and a 4 px gap. Width
    // 400 gives 400 − 12 − 40 − 4 − 12 = 332, the same span paintEvent uses from left to right.
    return width - kInset - kCloseSize - 4 - kInset;
}

bool ConnectionCard::ruleWraps(int width) const {
    if (_chain.isEmpty() || _rule.isEmpty())
        return false;
    const int available = tagsWidth(width);
    // The rule wraps when the chain, a 4 px gap and the rule, each capped at the available width,
    // exceed it; for example, 200 + 4 + 150 against 332 stays on one line.
    return tagWidth(_chain, available) + 4 + tagWidth(_rule, available) > available;
}

int ConnectionCard::contentHeight(int width) const {
    // The sum follows paintEvent step by step. Example with a 20 px title, 24 px tags, 18 px rows,
    // a chain and 5 rows: 12 + 20 + 8 + 24 + 8 + 90 + 16 + 12 = 190.
    int height = kInset + lineHeight(titleFont());
    // A rule without a chain adds no height, matching paintEvent, which draws tags only when there
    // is a chain.
    if (!_chain.isEmpty())
        height += kGap + tagHeight();
    if (ruleWraps(width))
        height += kTagRunGap + tagHeight();
    const int rows = int(_rows.size());
    height += kGap + rows * lineHeight(rowFont()) + std::max(0, rows - 1) * kRowGap;
    return height + kInset;
}

QSize ConnectionCard::sizeHint() const {
    // The height follows the current width, so the layout sees the height the card fixes itself
    // to; 300 and 100 are only width suggestions.
    return {300, contentHeight(width())};
}

QSize ConnectionCard::minimumSizeHint() const {
    return {100, contentHeight(width())};
}

void ConnectionCard::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The rule may wrap below the chain at this width, or come back beside it.
    if (const int height = contentHeight(width()); height != this->height())
        setFixedHeight(height);
    // The close button is placed again after the height settles, so it stays vertically centred.
    placeClose();
}

void ConnectionCard::placeClose() {
    // The button sits 6 px from the right edge, kInset / 2, and is centred vertically; on a 190 px
    // card its top is at 75.
    _close->move(width() - kInset / 2 - kCloseSize, (height() - kCloseSize) / 2);
}

void ConnectionCard::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ThemeColors &colors = AppTheme::colors();
    painter.setPen(QPen(colors.divider, 1));
    painter.setBrush(colors.card);
    // The 0.5 px inset puts the 1 px border on pixel centres, so antialiasing neither blurs it nor
    // clips it at the edges.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);

    const int left = kInset;
    // right stops short of the close button, which is a child widget drawn over this strip.
    const int right = width() - kInset - kCloseSize - 4;
    int y = kInset;

    // Header: the title, and the chip at the right end.
    const QFontMetrics chipMetrics(chipFont());
    const int chipWidth = chipMetrics.horizontalAdvance(_chip) + 4;
    const int chipHeight = chipMetrics.height() + 4;
    const int titleHeight = lineHeight(titleFont());
    // The chip ends at right and is centred on the title line. The title gets what is left of the
    // line minus kGap, elided to fit.
    const QRect chip(right - chipWidth, y + (titleHeight - chipHeight) / 2, chipWidth, chipHeight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(_chipColor);
    painter.drawRoundedRect(chip, 4, 4);
    painter.setFont(chipFont());
    painter.setPen(Qt::white);
    painter.drawText(chip, Qt::AlignCenter, _chip);
    painter.setFont(titleFont());
    painter.setPen(colors.text);
    const int titleWidth = std::max(0, chip.left() - kGap - left);
    painter.drawText(QRect(left, y, titleWidth, titleHeight), Qt::AlignVCenter | Qt::AlignLeft,
                     QFontMetrics(titleFont()).elidedText(_title, Qt::ElideRight, titleWidth));
    y += titleHeight;

    // Tags.
    if (!_chain.isEmpty()) {
        y += kGap;
        // The chain tag may take the whole width, and its returned width places the rule beside
        // it.
        const int chainWidth = drawTag(painter, left, y, 0xe080, _chain, kChainBackground, kChainText, right - left);
        if (ruleWraps(width())) {
            y += tagHeight() + kTagRunGap;
            drawTag(painter, left, y, 0xe547, _rule, kRuleBackground, kRuleText, right - left);
        } else if (!_rule.isEmpty()) {
            // Side by side, the rule gets only what the chain leaves after a 4 px gap, and is
            // elided within it.
            drawTag(painter, left + chainWidth + 4, y, 0xe547, _rule, kRuleBackground, kRuleText, right - left - chainWidth - 4);
        }
        // Either way, y ends below the last line of tags.
        y += tagHeight();
    }

    // Information rows.
    y += kGap;
    const int rowHeight = lineHeight(rowFont());
    const QFontMetrics labelMetrics(rowLabelFont());
    const QFontMetrics valueMetrics(rowFont());
    for (const auto &[label, value] : _rows) {
        const QString name = label + QStringLiteral(": ");
        // Each label is measured on its own, so values start at a different x in each row rather
        // than in a shared column.
        const int nameWidth = labelMetrics.horizontalAdvance(name);
        painter.setFont(rowLabelFont());
        painter.setPen(kMuted);
        painter.drawText(QRect(left, y, nameWidth, rowHeight), Qt::AlignVCenter | Qt::AlignLeft, name);
        const int valueWidth = std::max(0, right - left - nameWidth);
        painter.setFont(rowFont());
        painter.setPen(colors.text);
        painter.drawText(QRect(left + nameWidth, y, valueWidth, rowHeight), Qt::AlignVCenter | Qt::AlignLeft,
                         valueMetrics.elidedText(value, Qt::ElideRight, valueWidth));
        // A gap follows the last row too, but nothing is drawn after it. contentHeight counts one
        // gap fewer than rows, ending at the bottom inset.
        y += rowHeight + kRowGap;
    }
}

/*
 * Shows a status line and an optional connection line beside an icon on a tinted rounded box.
 * setInputs parses statusColor into _colour, which colours the icon, both texts and the box that
 * paintEvent draws. The icon itself is chosen separately, by exact match of the colour string.
 */
#include "ServiceStatusWidget.h"

#include "IconGlyph.h"
#include "WidgetTheme.h"
#include "theme/AppTheme.h"
#include "WrappedText.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {

const QColor kUnparsable(0x9E, 0x9E, 0x9E);

}

// Text that does not start with '#', or whose remainder is not hex (including nothing after the
// '#'), gives the grey fallback.
QColor ServiceStatusWidget::parseColour(const QString &text) {
    if (!text.startsWith(QLatin1Char('#')))
        return kUnparsable;
    bool ok = false;
    const qulonglong digits = QStringView(text).mid(1).toULongLong(&ok, 16);
    if (!ok)
        return kUnparsable;
    // Adding 0xFF000000 makes a six-digit value opaque: "#6BCF7F" parses to 0x6BCF7F and becomes
    // 0xFF6BCF7F.
    const auto argb = static_cast<QRgb>((digits + 0xFF000000ULL) & 0xFFFFFFFFULL);
    return QColor::fromRgba(argb);
}

// The match is exact and case-sensitive, so "#6bcf7f" parses to the same colour but still gets the
// fallback icon.
char32_t ServiceStatusWidget::iconFor(const QString &statusColor) {
    if (statusColor == QLatin1String("#6BCF7F"))
        return 0xe159;
    if (statusColor == QLatin1String("#FFD93D"))
        return 0xe03a;
    if (statusColor == QLatin1String("#FF6B6B") || statusColor == QLatin1String("#FF4757"))
        return 0xe237;
    return 0xe33c;
}

ServiceStatusWidget::ServiceStatusWidget(Inputs inputs, QWidget *parent)
    : QWidget(parent),
      _icon(new IconGlyph({.codePoint = 0xe33c, .size = 16}, this)),
      _status(new WrappedText({}, this)),
      _connection(new WrappedText({}, this)) {
    _status->setTextFont(AppTheme::font(12, QFont::Medium));
    _connection->setTextFont(AppTheme::font(10));

    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    texts->addWidget(_status);
    texts->addWidget(_connection);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    row->addWidget(_icon, 0, Qt::AlignVCenter);
    row->addLayout(texts, 1);

    setInputs(std::move(inputs));
}

void ServiceStatusWidget::setInputs(Inputs inputs) {
    _inputs = std::move(inputs);
    _colour = parseColour(_inputs.statusColor);
    _icon->setLook({.codePoint = iconCodePoint(), .size = 16, .colour = _colour});
    _status->setText(_inputs.statusText);
    _status->setColour(_colour);
    _connection->setText(_inputs.connectionInfo);
    _connection->setColour(WidgetTheme::withOpacity(_colour, 80));
    // An empty connection line is hidden, so the layout keeps no room for it.
    _connection->setVisible(!_inputs.connectionInfo.isEmpty());
    update();
}

char32_t ServiceStatusWidget::iconCodePoint() const { return iconFor(_inputs.statusColor); }

void ServiceStatusWidget::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline and fill are weaker versions of the status colour, and the half-pixel inset
    // keeps the 1-pixel outline inside the widget.
    painter.setPen(QPen(WidgetTheme::withOpacity(_colour, 30), 1));
    painter.setBrush(WidgetTheme::withOpacity(_colour, 10));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

#include "TrafficMonitor.h"

#include "IconGlyph.h"
#include "WidgetTheme.h"
#include "theme/AppTheme.h"
#include "WrappedText.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {

struct Item {
    QString label;
    char32_t icon;
    QColor colour;
    // The widest figure expected, so that a changing figure never moves the rest of the card.
    QString widthSample;
};

// A 1-wide line in the divider colour.
QWidget *dividerLine(QWidget *parent, bool vertical) {
    auto *line = new QWidget(parent);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, AppTheme::colors().divider);
    line->setPalette(palette);
    if (vertical)
        line->setFixedSize(1, 40);
    else
        line->setFixedHeight(1);
    return line;
}

}

TrafficMonitor::TrafficMonitor(Feed feed, QWidget *parent)
    : QWidget(parent),
      _reset(new IconGlyph({.codePoint = 0xe531, .size = 20, .colour = AppTheme::colors().icon}, this)) {
    _reset->setToolTip(QStringLiteral("重置流量统计"));
    _reset->setAccessibleName(QStringLiteral("重置流量统计"));
    _reset->setOnClick(feed.onReset);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(0);
    header->addWidget(new IconGlyph({.codePoint = 0xe5e0, .size = 20, .colour = AppTheme::colors().primary}, this), 0, Qt::AlignVCenter);
    header->addSpacing(8);
    auto *title = new WrappedText(QStringLiteral("流量监控"), this);
    title->setTextFont(AppTheme::font(16, QFont::Bold));
    title->setColour(AppTheme::colors().text);
    header->addWidget(title, 1, Qt::AlignVCenter);
    header->addWidget(_reset, 0, Qt::AlignVCenter);

    const Item items[4] = {
        {QStringLiteral("上传"), 0xe0a0, QColor(0x4C, 0xAF, 0x50), QStringLiteral("1023.9 MB/s")},
        {QStringLiteral("下载"), 0xe097, QColor(0x21, 0x96, 0xF3), QStringLiteral("1023.9 MB/s")},
        {QStringLiteral("总上传"), 0xe696, QColor(0x38, 0x8E, 0x3C), QStringLiteral("1023.99 GB")},
        {QStringLiteral("总下载"), 0xe201, QColor(0x19, 0x76, 0xD2), QStringLiteral("1023.99 GB")},
    };
    Observable<QString> *sources[4] = {&feed.uploadSpeed, &feed.downloadSpeed, &feed.totalUpload, &feed.totalDownload};
    QHBoxLayout *rows[2] = {new QHBoxLayout, new QHBoxLayout};
    for (int i = 0; i < 4; ++i) {
        auto *label = new WrappedText(items[i].label, this);
        label->setTextFont(AppTheme::font(12));
        label->setColour(WidgetTheme::withOpacity(AppTheme::colors().text, 70));
        auto *value = new WrappedText(sources[i]->get(), this);
        value->setTextFont(AppTheme::font(14, QFont::Bold));
        value->setColour(AppTheme::colors().text);
        value->setBackground(AppTheme::colors().card);
        value->setWidthSample(items[i].widthSample);
        _values[i] = value;
        Observable<QString> *source = sources[i];
        source->subscribe(value, [value, source] { value->setText(source->get()); });

        auto *texts = new QVBoxLayout;
        texts->setContentsMargins(0, 0, 0, 0);
        texts->setSpacing(2);
        texts->addWidget(label);
        texts->addWidget(value);
        auto *item = new QHBoxLayout;
        item->setContentsMargins(0, 0, 0, 0);
        item->setSpacing(6);
        item->addWidget(new IconGlyph({.codePoint = items[i].icon, .size = 18, .colour = items[i].colour}, this), 0, Qt::AlignVCenter);
        item->addLayout(texts);

        // Equal space around each of the two items and the divider between them.
        QHBoxLayout *row = rows[i / 2];
        if (i % 2 == 0) {
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(0);
            row->addStretch(1);
            row->addLayout(item);
            row->addStretch(2);
            row->addWidget(dividerLine(this, true), 0, Qt::AlignVCenter);
            row->addStretch(2);
        } else {
            row->addLayout(item);
            row->addStretch(1);
        }
    }

    auto *card = new QVBoxLayout(this);
    card->setContentsMargins(16, 16, 16, 16);
    card->setSpacing(0);
    card->addLayout(header);
    card->addSpacing(16);
    card->addLayout(rows[0]);
    card->addSpacing(12);
    card->addWidget(dividerLine(this, false));
    card->addSpacing(12);
    card->addLayout(rows[1]);
}

void TrafficMonitor::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppTheme::colors().divider, 1));
    painter.setBrush(AppTheme::colors().card);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

#include "modules/connections/widgets/ConnectionCard.h"

#include "modules/connections/widgets/ConnectionFormat.h"
#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"
#include "widgets/ElidedLabel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QColor kMuted(0x9E, 0x9E, 0x9E);
const QColor kRed(0xF4, 0x43, 0x36);

} // namespace

ConnectionCard::ConnectionCard(QWidget *parent) : QFrame(parent) {
    setObjectName(QStringLiteral("connectionCard"));
    const ThemeColors &colors = AppTheme::colors();
    setStyleSheet(QStringLiteral("#connectionCard { background: %1; border: 1px solid %2; border-radius: 8px; }")
                      .arg(AppTheme::css(colors.card), AppTheme::css(colors.divider)));

    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);
    outer->setSpacing(4);
    auto *left = new QVBoxLayout;
    left->setSpacing(0);
    outer->addLayout(left, 1);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    _title = new ElidedLabel(QString(), this);
    _title->setFont(AppTheme::font(16, QFont::Bold));
    header->addWidget(_title, 1);
    _chip = new QLabel(this);
    _chip->setFont(AppTheme::font(12));
    header->addWidget(_chip, 0, Qt::AlignVCenter);
    left->addLayout(header);

    _tags = new QWidget(this);
    auto *tags = new QHBoxLayout(_tags);
    tags->setContentsMargins(0, 8, 0, 0);
    tags->setSpacing(4);
    _chainTag = makeTag(0xe080, QColor(0xE3, 0xF2, 0xFD), QColor(0x19, 0x76, 0xD2), &_chainText);
    _ruleTag = makeTag(0xe547, QColor(0xFF, 0xF8, 0xE1), QColor(0xFF, 0xA0, 0x00), &_ruleText);
    tags->addWidget(_chainTag, 0);
    tags->addWidget(_ruleTag, 0);
    tags->addStretch(1);
    left->addWidget(_tags);

    auto *rows = new QWidget(this);
    auto *rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(0, 8, 0, 0);
    rowsLayout->setSpacing(4);
    left->addWidget(rows);
    const auto row = [&](const QString &label) {
        Row made = addRow(label);
        made.row->setParent(rows);
        rowsLayout->addWidget(made.row);
        return made;
    };
    _start = row(QStringLiteral("开始时间"));
    _source = row(QStringLiteral("源地址"));
    _destination = row(QStringLiteral("目标地址"));
    _process = row(QStringLiteral("进程"));
    _network = row(QStringLiteral("网络类型"));
    _traffic = row(QStringLiteral("上传/下载"));

    _close = new QToolButton(this);
    _close->setAutoRaise(true);
    _close->setIcon(MaterialIcon::icon(0xe16a, 24, kRed));
    _close->setIconSize(QSize(24, 24));
    _close->setToolTip(QStringLiteral("关闭连接"));
    _close->setCursor(Qt::PointingHandCursor);
    outer->addWidget(_close, 0, Qt::AlignVCenter);
    connect(_close, &QToolButton::clicked, this, [this] { Q_EMIT closeRequested(_id, title()); });
}

ConnectionCard::Row ConnectionCard::addRow(const QString &label) {
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *name = new QLabel(label + QStringLiteral(": "), row);
    name->setFont(AppTheme::font(14, QFont::Medium));
    name->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::css(kMuted)));
    layout->addWidget(name);
    auto *value = new ElidedLabel(QString(), row);
    value->setFont(AppTheme::font(14));
    layout->addWidget(value, 1);
    return {row, value};
}

QFrame *ConnectionCard::makeTag(char32_t icon, const QColor &background, const QColor &foreground, QLabel **text) {
    auto *tag = new QFrame(this);
    tag->setObjectName(QStringLiteral("connectionTag"));
    tag->setStyleSheet(QStringLiteral("#connectionTag { background: %1; border-radius: 4px; }").arg(AppTheme::css(background)));
    auto *layout = new QHBoxLayout(tag);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(4);
    layout->addWidget(MaterialIcon::label(icon, 14, foreground, tag));
    *text = new QLabel(tag);
    (*text)->setFont(AppTheme::font(12, QFont::Medium));
    (*text)->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::css(foreground)));
    layout->addWidget(*text);
    return tag;
}

QString ConnectionCard::title() const {
    return _title->fullText();
}

void ConnectionCard::setRecord(const nlohmann::ordered_json &record) {
    using F = ConnectionFormat;
    _id = F::text(record, "id");
    _title->setFullText(F::title(record));
    _chip->setText(F::typeChipText(record));
    // Restyling is what costs when a card shows another record: only a new colour does it.
    const QColor chipColor = F::typeChipColor(F::metadataText(record, "type"));
    if (chipColor != _chipColor) {
        _chipColor = chipColor;
        _chip->setStyleSheet(QStringLiteral("color: white; background: %1; padding: 2px; border-radius: 4px;")
                                 .arg(AppTheme::css(chipColor)));
    }

    const QString chain = F::chainText(record);
    _tags->setVisible(!chain.isEmpty());
    _chainText->setText(chain);
    const QString rule = F::ruleText(record);
    _ruleTag->setVisible(!rule.isEmpty());
    _ruleText->setText(rule);

    const bool hasStart = record.is_object() && record.contains("start");
    _start.row->setVisible(hasStart);
    if (hasStart)
        _start.value->setFullText(F::startTimeText(F::text(record, "start")));
    _source.value->setFullText(F::sourceAddress(record));
    _destination.value->setFullText(F::destinationAddress(record));
    const QString process = F::processName(record);
    _process.row->setVisible(!process.isEmpty());
    _process.value->setFullText(process);
    _network.value->setFullText(F::metadataText(record, "network").toUpper());
    const auto traffic = F::trafficText(record);
    _traffic.row->setVisible(traffic.has_value());
    _traffic.value->setFullText(traffic.value_or(QString()));
}

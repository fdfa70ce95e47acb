/*
 * Builds two centred, word-wrapping labels in a column with no outer margin. The title uses the
 * theme's bold font at titleSize and the on-white text colour. The subtitle is size 16 in the
 * colour passed in.
 */
#include "widgets/AppTitle.h"

#include "theme/AppTheme.h"

#include <QLabel>
#include <QVBoxLayout>

AppTitle::AppTitle(const QString &title, const QString &subtitle, QColor subtitleColor, int titleSize, QWidget *parent)
    : QWidget(parent) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    _title = new QLabel(title, this);
    _title->setFont(AppTheme::font(titleSize, QFont::Bold));
    _title->setAlignment(Qt::AlignCenter);
    _title->setWordWrap(true);
    // The transparent background lets the page colour behind the label show through.
    _title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(AppTheme::css(AppTheme::textOnWhite)));
    _subtitle = new QLabel(subtitle, this);
    _subtitle->setFont(AppTheme::font(16));
    _subtitle->setAlignment(Qt::AlignCenter);
    _subtitle->setWordWrap(true);
    _subtitle->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(AppTheme::css(subtitleColor)));
    layout->addWidget(_title);
    layout->addWidget(_subtitle);
}

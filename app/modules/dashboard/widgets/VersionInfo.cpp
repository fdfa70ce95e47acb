#include "VersionInfo.h"

#include "WidgetTheme.h"
#include "theme/AppTheme.h"
#include "WrappedText.h"

#include <QVBoxLayout>

VersionInfo::VersionInfo(Inputs inputs, QWidget *parent)
    : QWidget(parent), _text(new WrappedText(inputs.label + inputs.version, this)) {
    _text->setTextFont(AppTheme::font(12));
    _text->setColour(QColor(0x9E, 0x9E, 0x9E));
    _text->setAlignment(Qt::AlignHCenter);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_text);
}

QString VersionInfo::shownText() const { return _text->text(); }

#include "modules/settings/widgets/ItemTitle.h"

#include "modules/dashboard/widgets/WidgetTheme.h"
#include "theme/AppTheme.h"
#include "widgets/TextLabels.h"

#include <QLabel>
#include <QVBoxLayout>

ItemTitle::ItemTitle(const QString &title, const QString &description, QWidget *parent) : QWidget(parent) {
    const QColor text = AppTheme::colors().text;
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(TextLabels::coloured(title, 16, QFont::Medium, text, this));
    layout->addWidget(TextLabels::coloured(description, 14, QFont::Normal, WidgetTheme::withOpacity(text, 60), this));
}

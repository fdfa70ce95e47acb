#include "modules/welcome/views/WelcomeView.h"

#include "modules/welcome/controllers/WelcomeController.h"
#include "routes/DependencyContainer.h"
#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"
#include "widgets/DraggableScaffold.h"
#include "widgets/Spinner.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

constexpr char32_t kGlobeIcon = 0xF00C6;
constexpr int kTileSize = 120;
constexpr int kIconSize = 80;

// The primary colour at the top, fading to 80 % of it at the bottom.
class GradientArea : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        const QColor top = AppTheme::colors().primary;
        QColor bottom = top;
        bottom.setAlphaF(0.8);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, top);
        gradient.setColorAt(1, bottom);
        painter.fillRect(rect(), gradient);
    }
};

// The round, translucent white tile that holds the globe.
class GlobeTile : public QWidget {
public:
    explicit GlobeTile(QWidget *parent) : QWidget(parent) {
        setFixedSize(kTileSize, kTileSize);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(MaterialIcon::label(kGlobeIcon, kIconSize, Qt::white, this), 0, Qt::AlignCenter);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor fill(Qt::white);
        fill.setAlphaF(0.15);
        painter.setBrush(fill);
        painter.drawEllipse(rect());
    }
};

} // namespace

WelcomeView::WelcomeView(QWidget *parent)
    : QWidget(parent), _controller(DependencyContainer::instance().find<WelcomeController>()) {
    setObjectName(QStringLiteral("welcomeView"));

    auto *area = new GradientArea;
    auto *column = new QVBoxLayout(area);
    column->setContentsMargins(32, 0, 32, 0);
    column->setSpacing(0);
    column->addStretch(1);
    column->addWidget(new GlobeTile(area), 0, Qt::AlignHCenter);
    column->addSpacing(32);
    column->addWidget(new Spinner(36, 4, Qt::white, area), 0, Qt::AlignHCenter);
    column->addSpacing(24);

    _status = new QLabel(_controller->statusText.get(), area);
    _status->setObjectName(QStringLiteral("welcomeStatus"));
    _status->setAlignment(Qt::AlignCenter);
    _status->setWordWrap(true);
    _status->setFont(AppTheme::font(16, QFont::Medium));
    _status->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    column->addWidget(_status);
    column->addStretch(1);

    auto *scaffold = new DraggableScaffold(area, AppTheme::colors().primary);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scaffold);

    _controller->statusText.subscribe(this, [this] { _status->setText(_controller->statusText.get()); });
}

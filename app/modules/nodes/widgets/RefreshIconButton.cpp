#include "modules/nodes/widgets/RefreshIconButton.h"

#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"

#include <QPainter>

namespace {

constexpr char32_t kIdleIcon = 0xe514;
constexpr char32_t kBusyIcon = 0xe62f;
constexpr int kIconSize = 24;

void drawIcon(QPainter &painter, const QRectF &area, char32_t icon, double opacity, double turns) {
    if (opacity <= 0)
        return;
    painter.save();
    painter.setOpacity(opacity);
    painter.translate(area.center());
    painter.rotate(turns * 360.0);
    painter.translate(-kIconSize / 2.0, -kIconSize / 2.0);
    painter.drawPixmap(0, 0, MaterialIcon::pixmap(icon, kIconSize, Qt::white));
    painter.restore();
}

} // namespace

RefreshIconButton::RefreshIconButton(QWidget *parent) : QAbstractButton(parent) {
    setFixedSize(kSize, kSize);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("刷新节点列表"));
    setAccessibleName(toolTip());
}

RefreshIconButton::~RefreshIconButton() = default;

void RefreshIconButton::setRefreshing(bool refreshing) {
    if (refreshing == _refreshing)
        return;
    _refreshing = refreshing;
    setEnabled(!refreshing);
    setToolTip(refreshing ? QStringLiteral("正在刷新...") : QStringLiteral("刷新节点列表"));
    setAccessibleName(toolTip());
    // A change in the middle of a fade starts from where the icons are.
    _progress = 1.0 - _progress;
    _startedMs = Clock::instance().monotonicMs() - qint64(_progress * kDurationMs);
    if (!AppTheme::animationsEnabled()) {
        _progress = 1.0;
        _ticker.reset();
    } else if (!_ticker) {
        _ticker = Clock::instance().schedule(16, true, [this] { step(); });
    }
    update();
}

void RefreshIconButton::step() {
    const qint64 elapsed = Clock::instance().monotonicMs() - _startedMs;
    _progress = std::min(1.0, double(elapsed) / double(kDurationMs));
    if (_progress >= 1.0)
        _ticker.reset();
    update();
}

void RefreshIconButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF area = rect();
    const char32_t incoming = _refreshing ? kBusyIcon : kIdleIcon;
    const char32_t outgoing = _refreshing ? kIdleIcon : kBusyIcon;
    drawIcon(painter, area, outgoing, 1.0 - _progress, 1.0 - _progress);
    drawIcon(painter, area, incoming, _progress, _progress);
}

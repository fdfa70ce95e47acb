#include "widgets/SnackbarHost.h"

#include "theme/AppTheme.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace {
SnackbarHost *g_current = nullptr;
const QColor kDefaultBackground(0x9E, 0x9E, 0x9E, 0x33);
constexpr int kMargin = 10;

// A translucent card over a busy page lets the page's text run through its own. Laid over the
// page's background colour at nine tenths first, the card stays frosted glass that reads: what
// lies behind shows only as a shadow.
QColor frosted(const QColor &tint) {
    const QColor base = AppTheme::colors().pageBackground;
    constexpr double kBaseAlpha = 0.9;
    const double a = tint.alphaF();
    const double alpha = a + kBaseAlpha * (1 - a);
    auto mix = [&](double over, double under) { return (over * a + under * kBaseAlpha * (1 - a)) / alpha; };
    return QColor::fromRgbF(float(mix(tint.redF(), base.redF())), float(mix(tint.greenF(), base.greenF())),
                            float(mix(tint.blueF(), base.blueF())), float(alpha));
}

std::vector<SnackbarHost::Request> &historyList() {
    static std::vector<SnackbarHost::Request> list;
    return list;
}
} // namespace

SnackbarHost::SnackbarHost(QWidget *parent) : QWidget(parent) {
    g_current = this;
    setObjectName(QStringLiteral("snackbarHost"));
    // Pointer input passes through to the page or dialog below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _card = new QFrame(this);
    _card->setObjectName(QStringLiteral("snackbarCard"));
    _card->setAttribute(Qt::WA_StyledBackground);
    auto *layout = new QVBoxLayout(_card);
    layout->setContentsMargins(20, 12, 20, 12);
    layout->setSpacing(4);
    _title = new QLabel(_card);
    _title->setObjectName(QStringLiteral("snackbarTitle"));
    _title->setFont(AppTheme::font(16, QFont::Black));
    _title->setWordWrap(true);
    // Failures carry the core's and the service's own words: shown as written, never as markup.
    _title->setTextFormat(Qt::PlainText);
    _message = new QLabel(_card);
    _message->setObjectName(QStringLiteral("snackbarMessage"));
    _message->setFont(AppTheme::font(14, QFont::Light));
    _message->setWordWrap(true);
    _message->setTextFormat(Qt::PlainText);
    layout->addWidget(_title);
    layout->addWidget(_message);
    _card->hide();
    hide();
}

SnackbarHost::~SnackbarHost() {
    if (g_current == this)
        g_current = nullptr;
}

SnackbarHost *SnackbarHost::current() {
    return g_current;
}

void SnackbarHost::show(const QString &title, const QString &message, const SnackbarOptions &options) {
    Request request{title, message, options};
    historyList().push_back(request);
    if (g_current)
        g_current->enqueue(std::move(request));
}

const std::vector<SnackbarHost::Request> &SnackbarHost::history() {
    return historyList();
}

void SnackbarHost::clearHistory() {
    historyList().clear();
}

std::optional<SnackbarHost::Request> SnackbarHost::showing() const {
    return _showing;
}

QWidget *SnackbarHost::card() const {
    return _showing ? _card : nullptr;
}

void SnackbarHost::enqueue(Request request) {
    _queue.push_back(std::move(request));
    if (!_showing)
        showNext();
}

void SnackbarHost::showNext() {
    _timer.reset();
    if (_queue.empty()) {
        _showing.reset();
        _card->hide();
        QWidget::hide();
        Q_EMIT snackbarHidden();
        return;
    }
    _showing = std::move(_queue.front());
    _queue.pop_front();
    QColor background = _showing->options.backgroundColor.value_or(kDefaultBackground);
    if (background.alpha() < 255)
        background = frosted(background);
    const QColor text = _showing->options.colorText.value_or(QColor(Qt::black));
    _card->setStyleSheet(QStringLiteral("QFrame#snackbarCard { background: %1; border-radius: 15px; }"
                                        " QLabel { color: %2; background: transparent; }")
                             .arg(AppTheme::css(background), AppTheme::css(text)));
    _title->setText(_showing->title);
    _message->setText(_showing->message);
    _message->setVisible(!_showing->message.isEmpty());
    if (parentWidget())
        setGeometry(parentWidget()->rect());
    layoutCard();
    _card->show();
    QWidget::show();
    raise();
    const qint64 duration = _showing->options.durationMs.value_or(kDefaultDurationMs);
    _timer = Clock::instance().schedule(duration, false, [this] { showNext(); });
    Q_EMIT snackbarShown();
}

void SnackbarHost::layoutCard() {
    const int width = std::max(0, this->width() - 2 * kMargin);
    QLayout *layout = _card->layout();
    layout->invalidate();
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
    // Clear of the host's title-bar buttons, which sit over the top of the content.
    _card->setGeometry(kMargin, kMargin + 28, width, height);
}

void SnackbarHost::resizeEvent(QResizeEvent *) {
    if (_showing)
        layoutCard();
}

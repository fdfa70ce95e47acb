/*
 * Builds the controlled proxy panel. The left column holds one radio and text block per mode; the
 * right column holds the system proxy and TUN switches, each with an enabled or disabled caption.
 * Radios and switches never change their own look: a click calls the matching Inputs callback, and
 * only a later setInputs moves them through setShownSelected and setShownOn. Those setters also
 * notify screen readers, and the AccessibleRoles registrations made at load time supply each
 * control's role and checked state.
 */
#include "ProxyControlPanel.h"

#include "WidgetTheme.h"
#include "theme/AppTheme.h"
#include "WrappedText.h"
#include "widgets/AccessibleRoles.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace {

struct ModeText {
    QString title;
    QString description;
};

// Index-aligned with ProxyControlPanel::modes(): entry i holds the title and description of mode
// i.
const QList<ModeText> &modeTexts() {
    static const QList<ModeText> texts{
        {QStringLiteral("规则模式"), QStringLiteral("根据规则智能分流")},
        {QStringLiteral("全局模式"), QStringLiteral("所有流量走代理")},
        {QStringLiteral("直连模式"), QStringLiteral("不使用代理")},
    };
    return texts;
}

// Creates a WrappedText child in the app font at the given pixel size, weight and colour.
WrappedText *text(const QString &content, int pixelSize, QFont::Weight weight, const QColor &colour, QWidget *parent) {
    auto *label = new WrappedText(content, parent);
    label->setTextFont(AppTheme::font(pixelSize, weight));
    label->setColour(colour);
    return label;
}

QString enabledText(bool on) { return on ? QStringLiteral("已启用") : QStringLiteral("已禁用"); }

// The title and description of a mode option, taking clicks as one.
class OptionTexts : public QWidget {
public:
    OptionTexts(std::function<void()> onClick, QWidget *parent) : QWidget(parent), _onClick(std::move(onClick)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    // Fires only on a left-button release still inside the widget, so dragging off it before
    // release cancels the click.
    void mouseReleaseEvent(QMouseEvent *event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            _onClick();
    }

private:
    std::function<void()> _onClick;
};

// Controls drawn at the toolkit's disabled opacity while the panel is disabled.
constexpr double kDisabledOpacity = 0.38;

// A screen reader announces the new position as the page confirms it.
void tellCheckedChanged(QObject *control) {
    // The event only says that the checked state changed. The new value is read back through the
    // state callbacks declared below.
    QAccessible::State changed;
    changed.checked = true;
    QAccessibleStateChangeEvent event(control, changed);
    QAccessible::updateAccessibility(&event);
}

// Registered once during static initialisation. The callback casts the widget to ModeRadio, so it
// must only be given ModeRadio widgets.
[[maybe_unused]] const bool kRadioRead = AccessibleRoles::declare(
    "ModeRadio", {[](const QWidget *) { return QAccessible::RadioButton; }, [](const QWidget *w, QAccessible::State &state) {
                      state.checkable = true;
                      state.checked = static_cast<const ModeRadio *>(w)->shownSelected();
                  }});
// The same registration for PanelSwitch, read as a check box.
[[maybe_unused]] const bool kSwitchRead = AccessibleRoles::declare(
    "PanelSwitch", {[](const QWidget *) { return QAccessible::CheckBox; }, [](const QWidget *w, QAccessible::State &state) {
                        state.checkable = true;
                        state.checked = static_cast<const PanelSwitch *>(w)->shownOn();
                    }});

}

ModeRadio::ModeRadio(QWidget *parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(sizeHint());
}

// An unchanged value returns early, so a repeated setInputs neither repaints nor announces
// anything.
void ModeRadio::setShownSelected(bool selected) {
    if (selected == _selected)
        return;
    _selected = selected;
    tellCheckedChanged(this);
    update();
}

// Draws a 7-pixel ring with a 2-pixel pen, plus a filled 4.5-pixel dot when selected, centred in
// the 48 by 48 box.
void ModeRadio::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(kDisabledOpacity);
    const QPointF centre = QRectF(rect()).center();
    const QColor colour = _selected ? AppTheme::colors().primary : WidgetTheme::unselectedControl();
    painter.setPen(QPen(colour, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, 7, 7);
    if (_selected) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(centre, 4.5, 4.5);
    }
}

PanelSwitch::PanelSwitch(QWidget *parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(sizeHint());
}

void PanelSwitch::setShownOn(bool on) {
    if (on == _on)
        return;
    _on = on;
    tellCheckedChanged(this);
    update();
}

void PanelSwitch::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    if (!isEnabled())
        painter.setOpacity(kDisabledOpacity);
    WidgetTheme::paintSwitch(painter, QRectF(rect()).center(), _on, AppTheme::colors().primary);
}

const QStringList &ProxyControlPanel::modes() {
    static const QStringList values{QStringLiteral("Rule"), QStringLiteral("Global"), QStringLiteral("Direct")};
    return values;
}

ProxyControlPanel::ProxyControlPanel(Inputs inputs, QWidget *parent)
    : QWidget(parent), _systemProxySwitch(new Switch(this)), _tunSwitch(new Switch(this)),
      _systemProxyState(nullptr), _tunState(nullptr) {
    const QColor body = AppTheme::colors().text;
    const QColor muted = WidgetTheme::withOpacity(body, 60);

    auto *left = new QVBoxLayout;
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(0);
    left->addWidget(text(QStringLiteral("代理模式"), 16, QFont::Medium, body, this));
    // Radios, text blocks and both lists are built in modes() order, so _radios[i] and _texts[i]
    // belong to modes()[i]. radioFor, textsFor and setInputs rely on that order.
    for (qsizetype i = 0; i < modes().size(); ++i) {
        const QString mode = modes()[i];
        auto *radio = new Radio(this);
        radio->setAccessibleName(modeTexts()[i].title);
        radio->setAccessibleDescription(modeTexts()[i].description);
        connect(radio, &QAbstractButton::clicked, this, [this, radio, mode] {
            // Choosing the selected radio again changes nothing.
            if (!radio->shownSelected())
                chooseMode(mode);
        });
        // The texts always ask for their mode, also when it is the current one.
        auto *texts = new OptionTexts([this, mode] { chooseMode(mode); }, this);
        auto *textColumn = new QVBoxLayout(texts);
        textColumn->setContentsMargins(0, 0, 0, 0);
        textColumn->setSpacing(0);
        auto *title = text(modeTexts()[i].title, 16, QFont::Normal, body, texts);
        auto *description = text(modeTexts()[i].description, 12, QFont::Normal, muted, texts);
        // The labels let mouse events pass through, so the OptionTexts behind them receives the
        // release.
        for (WrappedText *label : {title, description})
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
        textColumn->addWidget(title);
        textColumn->addWidget(description);

        auto *option = new QHBoxLayout;
        option->setContentsMargins(0, 0, 0, 0);
        option->setSpacing(0);
        option->addWidget(radio, 0, Qt::AlignVCenter);
        option->addWidget(texts, 1, Qt::AlignVCenter);
        left->addSpacing(15);
        left->addLayout(option);
        _radios.append(radio);
        _texts.append(texts);
    }
    left->addStretch(1);

    // Stores the new caption in state, which is how _systemProxyState and _tunState stop being
    // null. Each caption reads as disabled until setInputs.
    auto switchBlock = [&](const QString &label, Switch *toggle, WrappedText *&state, QVBoxLayout *column) {
        toggle->setAccessibleName(label);
        auto *row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        row->addWidget(text(label, 14, QFont::Normal, body, this), 1, Qt::AlignVCenter);
        row->addWidget(toggle, 0, Qt::AlignVCenter);
        state = text(enabledText(false), 12, QFont::Normal, muted, this);
        column->addSpacing(15);
        column->addLayout(row);
        column->addWidget(state);
    };
    auto *right = new QVBoxLayout;
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    right->addWidget(text(QStringLiteral("系统设置"), 16, QFont::Medium, body, this));
    switchBlock(QStringLiteral("系统代理"), _systemProxySwitch, _systemProxyState, right);
    switchBlock(QStringLiteral("TUN模式"), _tunSwitch, _tunState, right);
    right->addStretch(1);
    // The request is the opposite of the value handed in, not of what is drawn. With
    // systemProxyEnabled false a click asks for true, and the switch stays off until setInputs
    // brings true.
    connect(_systemProxySwitch, &QAbstractButton::clicked, this, [this] {
        if (auto changed = _inputs.onSystemProxyChanged)
            changed(!_inputs.systemProxyEnabled);
    });
    connect(_tunSwitch, &QAbstractButton::clicked, this, [this] {
        if (auto changed = _inputs.onTunChanged)
            changed(!_inputs.tunEnabled);
    });

    auto *columns = new QHBoxLayout;
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(20);
    columns->addLayout(left, 1);
    columns->addLayout(right, 1);

    auto *panel = new QVBoxLayout(this);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->setSpacing(0);
    panel->addWidget(text(QStringLiteral("代理控制"), 18, QFont::Bold, body, this));
    panel->addSpacing(20);
    panel->addLayout(columns);

    // Must come last, because setInputs writes to the captions that switchBlock creates.
    setInputs(std::move(inputs));
}

void ProxyControlPanel::setInputs(Inputs inputs) {
    _inputs = std::move(inputs);
    // A currentMode that is not in modes() leaves every radio unselected; the comparison is
    // case-sensitive.
    for (qsizetype i = 0; i < modes().size(); ++i)
        _radios[i]->setShownSelected(modes()[i] == _inputs.currentMode);
    _systemProxySwitch->setShownOn(_inputs.systemProxyEnabled);
    _tunSwitch->setShownOn(_inputs.tunEnabled);
    _systemProxyState->setText(enabledText(_inputs.systemProxyEnabled));
    _tunState->setText(enabledText(_inputs.tunEnabled));
}

// Radio and text clicks both end here, and nothing is called when onModeChanged is empty.
void ProxyControlPanel::chooseMode(const QString &mode) {
    if (auto changed = _inputs.onModeChanged)
        changed(mode);
}

// Returns null for a name not found in modes().
ProxyControlPanel::Radio *ProxyControlPanel::radioFor(const QString &mode) const {
    const auto index = modes().indexOf(mode);
    return index < 0 ? nullptr : _radios[index];
}

QWidget *ProxyControlPanel::textsFor(const QString &mode) const {
    const auto index = modes().indexOf(mode);
    return index < 0 ? nullptr : _texts[index];
}

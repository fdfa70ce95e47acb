/*
 * Builds the node strip: the _router icon, the node name, a clear button and an arrow button in
 * one row, drawn over a rounded card. The constructor creates and lays out the children, then
 * passes its inputs to setInputs. setInputs recolours the icon and name, rebinds the click actions
 * and shows or hides the clear button, and later input changes go through the same call.
 */
#include "NodeSelector.h"

#include "IconGlyph.h"
#include "WidgetTheme.h"
#include "WrappedText.h"
#include "settings/AppConfigManager.h"
#include "theme/AppTheme.h"

#include <QHBoxLayout>
#include <QPainter>

namespace {

// kOuterSpace is the transparent gap above and below the card; kInset is the padding inside the
// card.
constexpr int kOuterSpace = 8;
constexpr int kInset = 16;
// Icon buttons keep the toolkit's minimum tap target.
constexpr int kTapTarget = 48;

}

NodeSelector::NodeSelector(Inputs inputs, QWidget *parent)
    : QWidget(parent),
      _router(new IconGlyph({.codePoint = 0xe542, .size = 24}, this)),
      _name(new WrappedText({}, this)),
      _clear(new IconGlyph({.codePoint = 0xe168, .size = 20, .colour = AppTheme::colors().disabled, .padding = 8, .minBox = kTapTarget}, this)),
      _arrow(new IconGlyph({.codePoint = 0xe09c, .size = 16, .colour = AppTheme::colors().icon, .padding = 8, .minBox = kTapTarget, .mirrorInRtl = true}, this)) {
    _name->setTextFont(AppTheme::font(18, QFont::Bold));
    // Height for width lets a long name wrap and make the row taller instead of being cut off.
    _name->setSizePolicy([] {
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        return policy;
    }());
    _clear->setToolTip(QStringLiteral("清除选中节点"));
    _clear->setAccessibleName(QStringLiteral("清除选中节点"));
    _arrow->setAccessibleName(QStringLiteral("选择节点"));

    auto *row = new QHBoxLayout(this);
    // The vertical margins add the outer gap to the inset because paintEvent draws the card
    // kOuterSpace in from the top and bottom. At a height of 100, for example, the card spans y 8
    // to 92 and the content stays 16 pixels from its edges.
    row->setContentsMargins(kInset, kOuterSpace + kInset, kInset, kOuterSpace + kInset);
    row->setSpacing(0);
    row->addWidget(_router, 0, Qt::AlignVCenter);
    row->addSpacing(16);
    row->addWidget(_name, 1, Qt::AlignVCenter);
    row->addWidget(_clear, 0, Qt::AlignVCenter);
    row->addWidget(_arrow, 0, Qt::AlignVCenter);

    // Comes last because setInputs touches all four children, which must already exist.
    setInputs(std::move(inputs));
}

bool NodeSelector::nodeChosen() const { return _inputs.selectedNode != AppConfigManager::kNoNodeSelected; }

void NodeSelector::setInputs(Inputs inputs) {
    _inputs = std::move(inputs);
    const bool chosen = nodeChosen();
    auto routerLook = _router->look();
    routerLook.colour = chosen ? AppTheme::colors().primary : AppTheme::colors().disabled;
    _router->setLook(routerLook);
    _name->setText(_inputs.selectedNode);
    _name->setColour(chosen ? AppTheme::colors().primary : WidgetTheme::withOpacity(AppTheme::colors().text, 60));
    // Each action reads the current inputs, so a button never calls an action handed in earlier.
    _name->setOnClick(_inputs.onTap ? std::function<void()>([this] { if (auto tap = _inputs.onTap) tap(); }) : nullptr);
    _arrow->setOnClick(_inputs.onTap ? std::function<void()>([this] { if (auto tap = _inputs.onTap) tap(); }) : nullptr);
    // The clear button is shown and clickable only when a node is chosen and a clear action is
    // given. Otherwise it is hidden and the expanding name takes its room.
    const bool clearable = chosen && _inputs.onClear;
    _clear->setOnClick(clearable ? std::function<void()>([this] { if (auto clear = _inputs.onClear) clear(); }) : nullptr);
    _clear->setVisible(clearable);
}

void NodeSelector::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppTheme::colors().card);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0, kOuterSpace, 0, -kOuterSpace), 8, 8);
}

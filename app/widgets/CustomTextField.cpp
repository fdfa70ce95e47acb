/*
 * Builds the floating-label text field: a fixed-height frame whose row holds an optional prefix
 * icon, a label-over-edit column and an optional suffix, with the message label below the frame.
 * All visual state comes from updateLook, which reads focus, text, message and the outlined flag.
 * It runs after a text change, after focus in or out of the edit (through the event filter), and
 * after changes to the message or the outlined flag. Form keeps guarded pointers to fields. It
 * validates each field that still exists, so every one shows its own message.
 */
#include "widgets/CustomTextField.h"

#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {
// Used for the unfocused label and the prefix icon.
const QColor kLabelGrey(0, 0, 0, 0x99);
const QColor kErrorRed(0xD3, 0x2F, 0x2F);
} // namespace

CustomTextField::CustomTextField(const QString &label, bool obscureText, QWidget *parent) : QWidget(parent) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(6);

    // The object name is the selector of the box style sheet that updateLook writes. With the
    // styled-background attribute, that sheet's fill and side are painted.
    _box = new QFrame(this);
    _box->setObjectName(QStringLiteral("textFieldBox"));
    _box->setAttribute(Qt::WA_StyledBackground);
    // The label and the edit share this fixed height, inside 8-pixel top and bottom margins.
    _box->setFixedHeight(60);
    auto *row = new QHBoxLayout(_box);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(12);

    auto *column = new QVBoxLayout;
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(0);
    // This stretch and the one after the edit keep label and edit vertically centred, whether or
    // not the label is shown.
    column->addStretch();
    _label = new QLabel(label, _box);
    _label->setObjectName(QStringLiteral("textFieldLabel"));
    _edit = new QLineEdit(_box);
    _edit->setObjectName(QStringLiteral("textFieldEdit"));
    _edit->setPlaceholderText(label);
    // The label above the field is painted beside it, not tied to it: the field carries its name.
    _edit->setAccessibleName(label);
    _edit->setFrame(false);
    // The filter catches focus in and out on the edit, which the floating label and the side
    // depend on.
    _edit->installEventFilter(this);
    column->addWidget(_label);
    column->addWidget(_edit);
    column->addStretch();
    row->addLayout(column, 1);

    // The message label is a child of the field, not of the box, so it sits below the outline
    // instead of inside it.
    _error = new QLabel(this);
    _error->setObjectName(QStringLiteral("textFieldError"));
    _error->setWordWrap(true);
    _error->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; padding-left: 12px;").arg(AppTheme::css(kErrorRed)));
    _error->hide();

    outer->addWidget(_box);
    outer->addWidget(_error);

    // As tall as the field and its message, never stretched by the page.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    setObscureText(obscureText);
    // Text going from empty to non-empty, or back, changes whether the label floats.
    connect(_edit, &QLineEdit::textChanged, this, [this] { updateLook(); });
    connect(_edit, &QLineEdit::returnPressed, this, &CustomTextField::submitted);
    // Focusing the field (for example as a dialog's initial focus) puts the cursor in the edit.
    setFocusProxy(_edit);
    // Gives the first look before any focus or text event arrives.
    updateLook();
}

void CustomTextField::setObscureText(bool obscure) {
    _edit->setEchoMode(obscure ? QLineEdit::Password : QLineEdit::Normal);
}

void CustomTextField::setPrefixIcon(char32_t codePoint) {
    // The prefix is created once and inserted at index 0, ahead of the label column. Later calls
    // restyle the same label.
    if (!_prefix) {
        _prefix = MaterialIcon::label(codePoint, 24, kLabelGrey, _box);
        static_cast<QHBoxLayout *>(_box->layout())->insertWidget(0, _prefix);
    } else {
        MaterialIcon::set(_prefix, codePoint, 24, kLabelGrey);
    }
}

void CustomTextField::setSuffixWidget(QWidget *widget) {
    // The previous suffix is owned, so it is deleted. Passing nullptr just removes it.
    delete _suffix;
    _suffix = widget;
    if (widget) {
        widget->setParent(_box);
        _box->layout()->addWidget(widget);
    }
}

void CustomTextField::setOutlined(bool outlined) {
    _outlined = outlined;
    updateLook();
}

bool CustomTextField::validate() {
    // With no validator the message is cleared and the field counts as valid.
    setErrorText(_validator ? _validator(_edit->text()) : QString());
    // Validity is read back from the shown message: an empty message means valid.
    return errorText().isEmpty();
}

void CustomTextField::setErrorText(const QString &text) {
    _error->setText(text);
    _error->setVisible(!text.isEmpty());
    updateLook();
}

QString CustomTextField::errorText() const {
    return _error->text();
}

bool CustomTextField::eventFilter(QObject *watched, QEvent *event) {
    // Focus changes only restyle the field. The event still goes on to the edit.
    if (watched == _edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        updateLook();
    return QWidget::eventFilter(watched, event);
}

void CustomTextField::updateLook() {
    const bool focused = _edit->hasFocus();
    // An unfocused field holding "abc" still floats its label. An empty unfocused field shows the
    // placeholder instead.
    const bool floating = focused || !_edit->text().isEmpty();
    const bool failing = !_error->text().isEmpty();
    _label->setVisible(floating);
    // The placeholder stands in for the hidden label, so the name is shown exactly once.
    _edit->setPlaceholderText(floating ? QString() : _label->text());
    // An error wins over focus, and focus wins over the plain grey.
    const QColor labelColor = failing ? kErrorRed : focused ? AppTheme::colors().primary : kLabelGrey;
    _label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; background: transparent;").arg(AppTheme::css(labelColor)));
    // Filled without a side, or outlined; the theme's focused side (blue, 2 wide, radius 8) while
    // focused, red while a message shows.
    const QColor sideColor = failing ? kErrorRed : focused ? AppTheme::colors().primary : AppTheme::colors().inputBorder;
    QString border;
    // Focus, or an outlined field with a message, gives a 2-pixel side. An outlined field at rest
    // gets 1 pixel. A filled field at rest keeps a transparent 2-pixel side with no red, so a
    // message there only turns the label red.
    if (focused || (_outlined && failing))
        border = QStringLiteral("border: 2px solid %1; border-radius: 8px;").arg(AppTheme::css(sideColor));
    else if (_outlined)
        border = QStringLiteral("border: 1px solid %1; border-radius: 8px;").arg(AppTheme::css(sideColor));
    else
        border = QStringLiteral("border: 2px solid transparent; border-radius: %1px;").arg(kRadius);
    // Outlined fields take the theme's text colour over a transparent fill. Filled ones use the
    // input fill with on-white text.
    const QColor fill = _outlined ? QColor(Qt::transparent) : AppTheme::inputFill;
    const QColor text = _outlined ? AppTheme::colors().text : AppTheme::textOnWhite;
    // One sheet styles the box and, through a descendant selector, the edit inside it.
    _box->setStyleSheet(QStringLiteral("QFrame#textFieldBox { background: %1; %2 }"
                                       " QLineEdit { background: transparent; border: none; padding: 0; font-size: 16px;"
                                       " color: %3; lineedit-password-character: 8226; }")
                            .arg(AppTheme::css(fill), border, AppTheme::css(text)));
}

Form::Form(std::initializer_list<CustomTextField *> fields) {
    for (auto *field : fields)
        add(field);
}

void Form::add(CustomTextField *field) {
    // Guarded pointers turn null when a field is destroyed, and validate skips those fields.
    _fields.emplace_back(field);
}

bool Form::validate() {
    bool valid = true;
    for (const auto &field : _fields) {
        // There is no early exit, so every remaining field runs its validator and shows its
        // message.
        if (field && !field->validate())
            valid = false;
    }
    return valid;
}

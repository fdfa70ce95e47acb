/*
 * Keeps a registry from class name to Reading, which declare() fills. The factory it installs is
 * asked by Qt accessibility for each object. For a registered class it builds PaintedAccessible,
 * which asks the Reading for the role on every query and lets it add state. That object also falls
 * back to a button's text for the name and exposes press and toggle actions that go through
 * click(). A class not in the registry gets null, so Qt's default handling applies.
 */
#include "widgets/AccessibleRoles.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QHash>

namespace {

// A function-local static is built on first use, so declare() calls from other files' static
// initialisers never see an unconstructed hash.
QHash<QString, AccessibleRoles::Reading> &readings() {
    static QHash<QString, AccessibleRoles::Reading> all;
    return all;
}

class PaintedAccessible : public QAccessibleWidget {
public:
    PaintedAccessible(QWidget *widget, const AccessibleRoles::Reading &reading)
        : QAccessibleWidget(widget, reading.role(widget)), _reading(reading) {}

    // The role is evaluated again on each query, so a widget can change role while it lives.
    QAccessible::Role role() const override { return _reading.role(widget()); }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (_reading.state)
            _reading.state(widget(), state);
        return state;
    }

    QString text(QAccessible::Text kind) const override {
        QString text = QAccessibleWidget::text(kind);
        // Only an empty Name falls back; an accessible name set on the widget wins over the
        // button's text.
        if (kind == QAccessible::Name && text.isEmpty()) {
            if (const auto *button = qobject_cast<const QAbstractButton *>(widget()))
                text = button->text();
        }
        return text;
    }

    QStringList actionNames() const override {
        const auto *button = qobject_cast<const QAbstractButton *>(widget());
        // A non-button or a disabled button offers only the base actions, so no press reaches it.
        if (!button || !button->isEnabled())
            return QAccessibleWidget::actionNames();
        // Calls the overridden role(), so the actions follow the Reading's current answer.
        switch (role()) {
        case QAccessible::RadioButton:
        case QAccessible::CheckBox:
            return {toggleAction(), pressAction()};
        case QAccessible::Button:
        case QAccessible::PageTab:
            return {pressAction()};
        default:
            return QAccessibleWidget::actionNames();
        }
    }

    void doAction(const QString &action) override {
        auto *button = qobject_cast<QAbstractButton *>(widget());
        // Each of these controls shows only what its page confirmed: the click asks for the change.
        if (button && button->isEnabled() && (action == pressAction() || action == toggleAction())) {
            button->click();
            return;
        }
        QAccessibleWidget::doAction(action);
    }

private:
    AccessibleRoles::Reading _reading;
};

QAccessibleInterface *paintedFactory(const QString &className, QObject *object) {
    if (!object || !object->isWidgetType())
        return nullptr;
    const auto found = readings().constFind(className);
    if (found == readings().constEnd())
        return nullptr;
    return new PaintedAccessible(static_cast<QWidget *>(object), *found);
}

} // namespace

bool AccessibleRoles::declare(const char *className, Reading reading) {
    // A second declaration for the same class name replaces the first one.
    readings().insert(QString::fromLatin1(className), std::move(reading));
    QAccessible::installFactory(&paintedFactory);
    return true;
}

#include "support/AccessibilityTree.h"

#include <QMetaEnum>
#include <QWidget>

namespace {

bool interactive(QAccessibleInterface *iface) {
    switch (iface->role()) {
    case QAccessible::Button:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::Link:
    case QAccessible::PageTab:
    case QAccessible::MenuItem:
        return true;
    case QAccessible::Client:
    case QAccessible::Grouping:
    case QAccessible::Pane:
        // A container (a scroll area takes focus to scroll): its controls are what a person works.
        return false;
    default:
        return iface->state().focusable;
    }
}

// The icon font draws from the Private Use Area; no word a person says is written there.
bool hasGlyph(const QString &text) {
    for (const char32_t c : text.toUcs4()) {
        if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000)
            return true;
    }
    return false;
}

QString describe(QAccessibleInterface *iface) {
    const QObject *object = iface->object();
    return QStringLiteral("%1 '%2' (%3)")
        .arg(QString::fromLatin1(QMetaEnum::fromType<QAccessible::Role>().valueToKey(iface->role())), iface->text(QAccessible::Name),
             object ? QString::fromLatin1(object->metaObject()->className()) + QLatin1Char(' ') + object->objectName() : QString());
}

void walk(QAccessibleInterface *iface, const QString &path, QList<AccessibleNode> &out, int depth) {
    if (!iface || depth > 64 || iface->state().invisible)
        return;
    out.append({iface, path});
    for (int i = 0; i < iface->childCount(); ++i) {
        QAccessibleInterface *child = iface->child(i);
        if (!child)
            continue;
        walk(child, path + QStringLiteral(" > ") + child->text(QAccessible::Name), out, depth + 1);
    }
}

} // namespace

QList<AccessibleNode> accessibleNodes(QWidget *root) {
    QList<AccessibleNode> out;
    QAccessibleInterface *top = QAccessible::queryAccessibleInterface(root);
    walk(top, top ? top->text(QAccessible::Name) : QString(), out, 0);
    return out;
}

QStringList accessibilityFaults(QWidget *root) {
    QStringList faults;
    for (const AccessibleNode &node : accessibleNodes(root)) {
        QAccessibleInterface *iface = node.iface;
        const QString name = iface->text(QAccessible::Name).trimmed();
        if (interactive(iface) && name.isEmpty())
            faults.append(QStringLiteral("unnamed: ") + describe(iface) + QStringLiteral(" at ") + node.path);
        if (hasGlyph(name) || hasGlyph(iface->text(QAccessible::Description)))
            faults.append(QStringLiteral("icon glyph as text: ") + describe(iface) + QStringLiteral(" at ") + node.path);
        // A named bare container is a text the client paints itself: read as "filler", not as text.
        if (iface->role() == QAccessible::Client && !name.isEmpty())
            faults.append(QStringLiteral("painted text without a label role: ") + describe(iface) + QStringLiteral(" at ") + node.path);
    }
    return faults;
}

QAccessibleInterface *accessibleNamed(QWidget *root, const QString &name) {
    for (const AccessibleNode &node : accessibleNodes(root)) {
        if (node.iface->text(QAccessible::Name) == name)
            return node.iface;
    }
    return nullptr;
}

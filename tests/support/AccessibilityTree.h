#pragma once

#include <QAccessible>
#include <QString>
#include <QStringList>

class QWidget;

// The page as assistive technology reads it: the accessible objects under root, visible ones only,
// each as "role 'name'" with its path of names.
struct AccessibleNode {
    QAccessibleInterface *iface = nullptr;
    QString path;
};
QList<AccessibleNode> accessibleNodes(QWidget *root);

// What a screen reader user could not work with: an interactive object (a button, a check box, a
// radio, a field, a tab) without a name; a name or description made of icon-font glyphs; a text
// painted by the client that is announced as a bare container instead of as a label.
QStringList accessibilityFaults(QWidget *root);

// The first visible object named name under root, nullptr when there is none.
QAccessibleInterface *accessibleNamed(QWidget *root, const QString &name);

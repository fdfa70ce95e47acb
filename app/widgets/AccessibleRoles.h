#pragma once

#include <QAccessible>

#include <functional>

class QWidget;

// Widgets the client paints itself (texts, icons, radios, switches, tabs) are read by assistive
// technology as what they look like, not as bare containers: each such class declares, by its
// class name (so it needs Q_OBJECT), the role it plays and what it adds to its state.
//
//     const bool kRead = AccessibleRoles::declare("WrappedText", {[](const QWidget *) { return QAccessible::StaticText; }});
//
// Buttons among them press (and radios and check boxes toggle) through their click.
namespace AccessibleRoles {

struct Reading {
    std::function<QAccessible::Role(const QWidget *)> role;
    // Adds what the widget shows: checked, selected.
    std::function<void(const QWidget *, QAccessible::State &)> state = {};
};

// Returns true, so that a widget's source file can declare its reading while its library loads.
bool declare(const char *className, Reading reading);

} // namespace AccessibleRoles

#pragma once

#include "foundation/Observable.h"

#include <QColor>
#include <QString>

#include <functional>

class CustomTextField;
class QLabel;
class QPushButton;
class QWidget;

// The pieces both sign-in pages are made of.
namespace AuthFields {

inline const QColor kDarkText{0, 0, 0, 0xDD};
inline const QColor kLightGrey{0xF5, 0xF5, 0xF5};
inline const QColor kMidGrey{0x75, 0x75, 0x75};
inline const QColor kDarkGrey{0x61, 0x61, 0x61};

// The "用户名" field with its person icon.
CustomTextField *account(QWidget *parent);
// A hidden-text field with the lock icon and an eye button that calls toggle; the text shows
// while visible is true.
CustomTextField *password(const QString &label, Observable<bool> &visible, std::function<void()> toggle,
                          QWidget *parent);
// Keeps the field and the controller's text the same, whichever side changes.
void bindText(CustomTextField *field, Observable<QString> &text);
// A page title centred in a bar 60 high.
QLabel *barTitle(const QString &title, QWidget *parent);
// A flat text button of the theme's primary colour.
QPushButton *textButton(const QString &text, int pixelSize, int sidePadding, QWidget *parent);

// Lays out a page: the bar on top, the form scrolling below it, all on a white draggable frame.
void assemblePage(QWidget *view, QWidget *bar, QWidget *form);

} // namespace AuthFields

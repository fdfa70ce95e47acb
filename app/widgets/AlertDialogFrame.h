#pragma once

#include "widgets/DialogHost.h"

#include <QString>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

// The Material alert dialog's frame, for dialogs with their own content (the administrator
// password, the advanced core settings): a title, the content scrolling when the window is too
// short for it, and text buttons at the bottom right. Open it with DialogHost::open() and the
// options from dialogOptions():
//
//     auto *frame = new AlertDialogFrame(QStringLiteral("需要管理员权限"), content);
//     DialogHandle dialog = DialogHost::current()->open(frame, AlertDialogFrame::dialogOptions());
//     frame->addAction(QStringLiteral("取消"), [dialog] { dialog.close(); });
class AlertDialogFrame : public QWidget {
    Q_OBJECT
public:
    // Takes ownership of content.
    AlertDialogFrame(const QString &title, QWidget *content, QWidget *parent = nullptr);

    // A text button, appended at the right.
    QPushButton *addAction(const QString &text, std::function<void()> onPressed);
    QWidget *content() const { return _content; }

    // The card of a Material alert dialog in the current theme (radius 4, no inner spacing:
    // the frame has its own).
    static DialogOptions dialogOptions(bool barrierDismissible = true);

private:
    QWidget *_content;
    QHBoxLayout *_actions;
};

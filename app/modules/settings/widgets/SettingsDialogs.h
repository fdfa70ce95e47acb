#pragma once

#include "widgets/DialogHost.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QLineEdit;

// The settings tab's own dialogs. The controller decides what happens; these only show and
// close. Every one opens over the whole window without a widget (DialogHost).
namespace SettingsDialogs {

// A dialog of hidden single-line fields (the set, change and remove password dialogs), with
// "取消" and "确认". A click outside closes it like "取消". The fields are emptied when it closes,
// so no password lingers in a widget.
class PasswordForm {
public:
    // The fields' texts exactly as typed, in the order of their labels.
    QStringList values() const;
    // Runs on every "确认"; the dialog stays open until close().
    void onConfirm(std::function<void(QStringList)> handler) { _onConfirm = std::move(handler); }
    void close();
    bool isOpen() const { return _dialog.isOpen(); }
    // Says under the field at index why its text is refused and puts the cursor there; the line
    // goes once the user edits that field.
    void setFieldError(int index, const QString &text);
    // Completes when the dialog has closed, however it closed.
    Completer<QVariant> closed() const { return _dialog.result(); }

    static std::shared_ptr<PasswordForm> open(const QString &title, const QString &text,
                                              const QStringList &fieldLabels);

private:
    DialogHandle _dialog;
    std::vector<QPointer<QLineEdit>> _fields;
    std::vector<QPointer<QLabel>> _errors;
    std::function<void(QStringList)> _onConfirm;
};

// A Material alert with a message and text buttons; answers the index of the pressed button,
// or -1 when it closed otherwise (a click outside). The dialog is closed before it answers.
QCoro::Task<int> ask(QString title, QString message, QStringList buttons);

// A spinner alone in a dialog that a click outside does not close.
DialogHandle openSpinner();

// "打开目录失败": the path to open by hand, with "复制路径" and "确定".
QCoro::Task<void> showOpenDirectoryFailed(QString path, std::function<void()> onCopyPath);

} // namespace SettingsDialogs

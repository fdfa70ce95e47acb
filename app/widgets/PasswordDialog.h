#pragma once

#include "settings/PasswordPrompt.h"

#include <QString>

// The administrator password dialog, registered as the engine's PasswordPrompt while the window
// can show it. show(true) answers the remembered password without a dialog when there is one;
// show(false) always asks (the engine uses the remembered one itself). Neither a click beside the
// dialog nor Escape closes it; "取消" answers nothing.
class PasswordDialog : public PasswordPrompt {
public:
    static inline const QString kTitle = QStringLiteral("需要管理员权限");
    static inline const QString kMessage = QStringLiteral("启用TUN模式需要管理员权限，请输入管理员密码");

    QCoro::Task<std::optional<PasswordResult>> show(bool useStored) override;

    // Opens the dialog and answers what it closes with.
    static QCoro::Task<std::optional<PasswordResult>> ask(QString title, QString message, bool showSaveOption);
};

#include "modules/settings/widgets/SettingsDialogs.h"

#include "theme/AppTheme.h"
#include "widgets/AlertDialogFrame.h"
#include "widgets/Columns.h"
#include "widgets/Spinner.h"
#include "widgets/TextLabels.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace SettingsDialogs {

QStringList PasswordForm::values() const {
    QStringList texts;
    for (const QPointer<QLineEdit> &field : _fields)
        texts << (field ? field->text() : QString());
    return texts;
}

void PasswordForm::setFieldError(int index, const QString &text) {
    if (index < 0 || index >= static_cast<int>(_fields.size()))
        return;
    if (QLabel *error = _errors[index]) {
        error->setText(text);
        error->setVisible(!text.isEmpty());
    }
    if (QLineEdit *field = _fields[index])
        field->setFocus(Qt::OtherFocusReason);
}

void PasswordForm::close() {
    for (const QPointer<QLineEdit> &field : _fields) {
        if (field)
            field->clear();
    }
    _dialog.close();
}

std::shared_ptr<PasswordForm> PasswordForm::open(const QString &title, const QString &text,
                                                 const QStringList &fieldLabels) {
    auto form = std::make_shared<PasswordForm>();
    DialogHost *host = DialogHost::current();
    if (!host)
        return form;
    QVBoxLayout *layout = nullptr;
    QWidget *content = column(layout);
    if (!text.isEmpty()) {
        layout->addWidget(TextLabels::wrapped(text, 16, QFont::Normal, content));
        layout->addSpacing(16);
    }
    for (int i = 0; i < fieldLabels.size(); ++i) {
        if (i > 0)
            layout->addSpacing(16);
        // The label stays above its field: with hidden text, a placeholder alone would leave the
        // user guessing which field is which once typing started.
        auto *caption = new QLabel(fieldLabels[i], content);
        caption->setFont(AppTheme::font(12, QFont::Normal));
        caption->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::css(AppTheme::colors().primary)));
        layout->addWidget(caption);
        layout->addSpacing(4);
        auto *field = new QLineEdit(content);
        field->setEchoMode(QLineEdit::Password);
        field->setPlaceholderText(fieldLabels[i]);
        field->setAccessibleName(fieldLabels[i]);
        field->setObjectName(QStringLiteral("passwordField%1").arg(i));
        layout->addWidget(field);
        form->_fields.push_back(field);
        auto *error = new QLabel(content);
        error->setObjectName(QStringLiteral("passwordFieldError%1").arg(i));
        error->setWordWrap(true);
        error->setFont(AppTheme::font(12, QFont::Normal));
        error->setStyleSheet(QStringLiteral("color: %1; padding-top: 4px;").arg(AppTheme::css(AppTheme::colors().error)));
        error->hide();
        layout->addWidget(error);
        form->_errors.push_back(error);
        QObject::connect(field, &QLineEdit::textEdited, error, [error] {
            error->clear();
            error->hide();
        });
    }
    auto *frame = new AlertDialogFrame(title, content);
    // The handle exists only once the dialog is open; the buttons reach it through a weak link
    // so that a dialog nobody holds any more does not keep its form alive.
    std::weak_ptr<PasswordForm> weak = form;
    frame->addAction(QStringLiteral("取消"), [weak] {
        if (auto form = weak.lock())
            form->close();
    });
    frame->addAction(QStringLiteral("确认"), [weak] {
        if (auto form = weak.lock(); form && form->isOpen() && form->_onConfirm)
            form->_onConfirm(form->values());
    });
    DialogOptions options = AlertDialogFrame::dialogOptions(true);
    options.name = QStringLiteral("passwordFormDialog");
    form->_dialog = host->open(frame, options);
    // Whatever closes the dialog, the typed passwords leave the widgets with it.
    QObject::connect(host, &DialogHost::dialogClosed, frame, [weak] {
        if (auto form = weak.lock(); form && !form->isOpen()) {
            for (const QPointer<QLineEdit> &field : form->_fields) {
                if (field)
                    field->clear();
            }
        }
    });
    return form;
}

QCoro::Task<int> ask(QString title, QString message, QStringList buttons) {
    DialogHost *host = DialogHost::current();
    if (!host)
        co_return -1;
    QVBoxLayout *layout = nullptr;
    QWidget *content = column(layout);
    layout->addWidget(TextLabels::wrapped(message, 16, QFont::Normal, content));
    auto *frame = new AlertDialogFrame(title, content);
    auto dialog = std::make_shared<DialogHandle>();
    for (int i = 0; i < buttons.size(); ++i)
        frame->addAction(buttons[i], [dialog, i] { dialog->close(i); });
    DialogOptions options = AlertDialogFrame::dialogOptions(true);
    options.name = QStringLiteral("settingsAskDialog");
    *dialog = host->open(frame, options);
    auto closing = dialog->result();
    const QVariant pressed = co_await closing;
    co_return pressed.isValid() ? pressed.toInt() : -1;
}

DialogHandle openSpinner() {
    DialogHost *host = DialogHost::current();
    if (!host)
        return {};
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 24, 24, 24);
    auto *spinner = new Spinner(36, 4, {}, content);
    spinner->setObjectName(QStringLiteral("signOutSpinner"));
    spinner->setAccessibleName(QStringLiteral("正在退出登录"));
    layout->addWidget(spinner, 0, Qt::AlignCenter);
    DialogOptions options;
    options.barrierDismissible = false;
    options.width = 96;
    options.padding = 0;
    options.radius = 8;
    options.name = QStringLiteral("spinnerDialog");
    return host->open(content, options);
}

QCoro::Task<void> showOpenDirectoryFailed(QString path, std::function<void()> onCopyPath) {
    DialogHost *host = DialogHost::current();
    if (!host)
        co_return;
    QVBoxLayout *layout = nullptr;
    QWidget *content = column(layout);
    layout->addWidget(TextLabels::wrapped(QStringLiteral("无法自动打开应用数据目录，请手动打开以下路径："), 16, QFont::Normal, content));
    layout->addSpacing(16);

    auto *box = new QFrame(content);
    box->setObjectName(QStringLiteral("directoryPathBox"));
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(QStringLiteral("QFrame#directoryPathBox { background: #F5F5F5; border: 1px solid #E0E0E0;"
                                      " border-radius: 8px; }"));
    auto *boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(12, 12, 12, 12);
    boxLayout->setSpacing(0);
    auto *heading = TextLabels::wrapped(QStringLiteral("应用数据目录路径："), 14, QFont::Bold, box);
    heading->setStyleSheet(QStringLiteral("color: #DD000000; background: transparent; border: none;"));
    boxLayout->addWidget(heading);
    boxLayout->addSpacing(4);
    QLabel *pathLabel = TextLabels::path(path, 14, box);
    pathLabel->setObjectName(QStringLiteral("directoryPath"));
    pathLabel->setStyleSheet(QStringLiteral("color: #DD000000; background: transparent; border: none;"));
    boxLayout->addWidget(pathLabel);
    boxLayout->addSpacing(8);
    auto *contains = TextLabels::wrapped(QStringLiteral("此目录包含：\n• configs - 配置文件\n• logs - 日志文件\n• temp - 临时文件\n• mihomo - 核心文件"),
                             12, QFont::Normal, box);
    contains->setStyleSheet(QStringLiteral("color: #757575; background: transparent; border: none;"));
    boxLayout->addWidget(contains);
    layout->addWidget(box);

    auto *frame = new AlertDialogFrame(QStringLiteral("打开目录失败"), content);
    auto dialog = std::make_shared<DialogHandle>();
    frame->addAction(QStringLiteral("复制路径"), [dialog, onCopyPath = std::move(onCopyPath)] {
        dialog->closeThenRun(onCopyPath);
    });
    frame->addAction(QStringLiteral("确定"), [dialog] { dialog->close(); });
    DialogOptions options = AlertDialogFrame::dialogOptions(true);
    options.name = QStringLiteral("openDirectoryFailedDialog");
    *dialog = host->open(frame, options);
    auto closing = dialog->result();
    co_await closing;
}

} // namespace SettingsDialogs

#include "widgets/PasswordDialog.h"

#include "foundation/AppLogger.h"
#include "settings/PasswordManager.h"
#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"
#include "widgets/AlertDialogFrame.h"
#include "widgets/CustomTextField.h"
#include "widgets/DialogHost.h"
#include "widgets/ThemedCheckBox.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantMap>

namespace {

constexpr char32_t kVisibility = 0xE6BD;
constexpr char32_t kVisibilityOff = 0xE6BE;

// The dialog's state: the field, the eye, the "记住密码" box and the error line, which once
// shown stays until the dialog closes.
class PasswordContent : public QWidget {
public:
    PasswordContent(const QString &message, bool showSaveOption) {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto *text = new QLabel(message, this);
        text->setObjectName(QStringLiteral("passwordMessage"));
        text->setWordWrap(true);
        text->setFont(AppTheme::font(16));
        layout->addWidget(text);
        layout->addSpacing(16);

        field = new CustomTextField(QStringLiteral("密码"), true, this);
        field->setObjectName(QStringLiteral("passwordField"));
        field->setOutlined(true);
        eye = new QToolButton;
        eye->setObjectName(QStringLiteral("passwordEye"));
        eye->setCursor(Qt::PointingHandCursor);
        eye->setFocusPolicy(Qt::NoFocus);
        eye->setIconSize(QSize(24, 24));
        updateEye();
        QObject::connect(eye, &QToolButton::clicked, this, [this] {
            field->setObscureText(!field->obscureText());
            updateEye();
        });
        field->setSuffixWidget(eye);
        layout->addWidget(field);

        if (showSaveOption) {
            layout->addSpacing(8);
            save = new ThemedCheckBox(QStringLiteral("记住密码"), this);
            save->setObjectName(QStringLiteral("passwordSave"));
            save->setChecked(true);
            layout->addWidget(save);
        }
    }

    void updateEye() {
        // The open eye while the text is hidden, the crossed-out one while it shows.
        const char32_t glyph = field->obscureText() ? kVisibility : kVisibilityOff;
        eye->setIcon(MaterialIcon::icon(glyph, 24, AppTheme::colors().icon));
        eye->setProperty("iconCodePoint", static_cast<uint>(glyph));
    }

    // The map the dialog closes with, or nothing while the field is blank or holds what sudo
    // could not read as one password (a pasted text keeps its line breaks). The password is
    // answered exactly as typed: a space may be part of it, and sudo is the judge.
    QVariant submit() {
        const QString password = field->text();
        std::optional<QString> refusal;
        if (password.trimmed().isEmpty())
            refusal = QStringLiteral("请输入密码");
        else
            refusal = PasswordManager::unreadableBySudo(password);
        if (refusal) {
            field->setErrorText(*refusal);
            // Back to the field, so what the user types next goes where it is asked for.
            field->lineEdit()->setFocus(Qt::OtherFocusReason);
            return {};
        }
        QVariantMap answer;
        answer.insert(QStringLiteral("password"), password);
        answer.insert(QStringLiteral("savePassword"), save ? save->isChecked() : true);
        return answer;
    }

    CustomTextField *field = nullptr;
    QToolButton *eye = nullptr;
    ThemedCheckBox *save = nullptr;
};

} // namespace

QCoro::Task<std::optional<PasswordResult>> PasswordDialog::show(bool useStored) {
    if (useStored) {
        auto reading = PasswordManager::getInstance().getPassword();
        const std::optional<QString> stored = co_await std::move(reading);
        if (stored && !stored->isEmpty())
            co_return PasswordResult{*stored, true};
    }
    const QString title = kTitle;
    const QString message = kMessage;
    auto asking = ask(title, message, true);
    const std::optional<PasswordResult> answer = co_await std::move(asking);
    co_return answer;
}

QCoro::Task<std::optional<PasswordResult>> PasswordDialog::ask(QString title, QString message, bool showSaveOption) {
    DialogHost *host = DialogHost::current();
    if (!host) {
        AppLogger::getInstance().warning(QStringLiteral("没有可显示对话框的窗口"));
        co_return std::nullopt;
    }
    auto *content = new PasswordContent(message, showSaveOption);
    auto *frame = new AlertDialogFrame(title, content);
    frame->setObjectName(QStringLiteral("passwordDialog"));
    DialogOptions options = AlertDialogFrame::dialogOptions(false);
    options.name = QStringLiteral("passwordDialog");
    options.initialFocus = content->field->lineEdit();
    // The buttons exist before the card opens; the handle they close comes with it.
    auto dialog = std::make_shared<DialogHandle>();
    frame->addAction(QStringLiteral("取消"), [dialog] { dialog->close(); });
    const auto submit = [dialog, content] {
        const QVariant answer = content->submit();
        if (answer.isValid())
            dialog->close(answer);
    };
    frame->addAction(QStringLiteral("确定"), submit);
    QObject::connect(content->field, &CustomTextField::submitted, content, submit);
    *dialog = host->open(frame, options);

    auto closing = dialog->result();
    const QVariant value = co_await closing;
    if (!value.isValid())
        co_return std::nullopt;
    const QVariantMap map = value.toMap();
    co_return PasswordResult{map.value(QStringLiteral("password")).toString(),
                             map.value(QStringLiteral("savePassword")).toBool()};
}

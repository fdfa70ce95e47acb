#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;

// The text field of the sign-in pages: grey fill #F5F5F5, radius 12, the label floating above
// the text once the field has focus or text, a blue #2196F3 outline of width 2 while focused,
// "•" for hidden text, an optional leading icon and trailing widget, and the validator's
// message under the field.
//
//     auto *password = new CustomTextField(QStringLiteral("密码"), /*obscureText=*/true);
//     password->setPrefixIcon(0xE3B1);
//     password->setValidator([](const QString &text) {
//         return text.isEmpty() ? QStringLiteral("请输入密码") : QString();
//     });
class CustomTextField : public QWidget {
    Q_OBJECT
public:
    // Answers the message to show under the field, or an empty text when the input is valid.
    using Validator = std::function<QString(const QString &text)>;

    explicit CustomTextField(const QString &label, bool obscureText = false, QWidget *parent = nullptr);

    QLineEdit *lineEdit() const { return _edit; }
    QString text() const { return _edit->text(); }
    void setText(const QString &text) { _edit->setText(text); }

    void setObscureText(bool obscure);
    bool obscureText() const { return _edit->echoMode() == QLineEdit::Password; }
    void setPrefixIcon(char32_t codePoint);
    // Takes ownership; shown at the end of the field (an eye button, say).
    void setSuffixWidget(QWidget *widget);
    void setValidator(Validator validator) { _validator = std::move(validator); }
    // The theme's outlined look instead of the grey fill (a thin side, radius 8), as the fields
    // inside Material alert dialogs have.
    void setOutlined(bool outlined);

    // Runs the validator and shows (or clears) its message. True when valid.
    bool validate();
    // Shows a message under the field (empty clears it), as the validator would.
    void setErrorText(const QString &text);
    QString errorText() const;

    static constexpr int kRadius = 12;

Q_SIGNALS:
    void submitted();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateLook();

    QWidget *_box;
    QLabel *_label;
    QLabel *_prefix = nullptr;
    QLineEdit *_edit;
    QWidget *_suffix = nullptr;
    QLabel *_error;
    Validator _validator;
    bool _outlined = false;
};

// Validates a group of fields at once, like a form: every field shows its own message.
//
//     Form form{username, password};
//     if (!form.validate()) return;
class Form {
public:
    Form(std::initializer_list<CustomTextField *> fields);
    void add(CustomTextField *field);
    // All fields are validated (not just up to the first failure); true when all are valid.
    bool validate();

private:
    std::vector<QPointer<CustomTextField>> _fields;
};

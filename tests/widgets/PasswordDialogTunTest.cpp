#include "engine/tasks/ServiceTaskManager.h"
#include "engine/tasks/TunModeToggleTask.h"
#include "foundation/AppLogger.h"
#include "foundation/Detached.h"
#include "routes/DependencyContainer.h"
#include "settings/PasswordManager.h"
#include "startup/MyApp.h"
#include "support/EngineFixture.h"
#include "support/EventWait.h"
#include "support/LogInspection.h"
#include "support/Screenshot.h"
#include "support/UnreadablePasswords.h"
#include "widgets/CustomTextField.h"
#include "widgets/DialogHost.h"
#include "widgets/PasswordDialog.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

// The TUN task against the core and sudo stand-ins, asking through the real dialog in a window.
class PasswordDialogTunTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        _root = std::make_unique<QWidget>();
        _root->resize(500, 920);
        _app = new MyApp(_root.get(), MyApp::Options{});
        _root->show();
        PasswordPrompt::setCurrent(&_dialog);
    }
    void TearDown() override {
        PasswordPrompt::setCurrent(nullptr);
        _root.reset();
        DependencyContainer::instance().clear();
        EngineFixture::TearDown();
    }

    void switchTunOn() {
        startDetached(QStringLiteral("tun"), [this]() -> QCoro::Task<void> {
            auto task = std::make_shared<TunModeToggleTask>(
                ServiceTask::newId(QString::fromUtf8(TunModeToggleTask::kIdPrefix)), true, true,
                [](bool, const QString &, bool) {});
            auto running = ServiceTaskManager::getInstance().addTask(task);
            result = co_await std::move(running);
        });
    }
    void type(const QString &password, bool remember) {
        QWidget *card = _app->dialogHost().topCard();
        auto *field = card->findChild<CustomTextField *>(QStringLiteral("passwordField"));
        QTest::keyClicks(field->lineEdit(), password);
        if (!remember)
            card->findChild<QAbstractButton *>(QStringLiteral("passwordSave"))->click();
        for (auto *button : card->findChildren<QAbstractButton *>()) {
            if (button->text() == QStringLiteral("确定"))
                button->click();
        }
    }

    CustomTextField *field() const {
        return _app->dialogHost().topCard()->findChild<CustomTextField *>(QStringLiteral("passwordField"));
    }
    // Puts text into the field as a paste does: a line edit keeps pasted line breaks.
    void paste(const QString &text) {
        QLineEdit *edit = field()->lineEdit();
        edit->clear();
        edit->setFocus();
        QGuiApplication::clipboard()->setText(text);
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    }
    void confirm() {
        for (auto *button : _app->dialogHost().topCard()->findChildren<QAbstractButton *>()) {
            if (button->text() == QStringLiteral("确定"))
                button->click();
        }
    }

    std::unique_ptr<QWidget> _root;
    MyApp *_app = nullptr;
    PasswordDialog _dialog;
    std::optional<TaskResult> result;
};

class RememberTable : public PasswordDialogTunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RememberTable, TheTypedPasswordReachesSudoOnlyAndIsRememberedWhenTicked) {
    const bool remember = GetParam();
    startProxy();
    switchTunOn();
    ASSERT_TRUE(waitUntil([this] { return _app->dialogHost().openCount() == 1; }, 10000));
    type(kSudoPassword, remember);
    ASSERT_TRUE(waitUntil([this] { return result.has_value(); }, 20000));
    ASSERT_TRUE(result->succeeded()) << result->message()->toStdString();

    auto reading = PasswordManager::getInstance().getPassword();
    const std::optional<QString> stored = finishTask(std::move(reading));
    EXPECT_EQ(stored.value_or(QString()), remember ? kSudoPassword : QString());
    bool onStdin = false;
    for (const auto &call : tools->calls()) {
        EXPECT_FALSE(call.arguments.join(QLatin1Char(' ')).contains(kSudoPassword)) << "a password in argv";
        onStdin = onStdin || QString::fromUtf8(call.input).contains(kSudoPassword);
    }
    EXPECT_TRUE(onStdin);
    EXPECT_FALSE(anyLogContains(kSudoPassword));
}

INSTANTIATE_TEST_SUITE_P(Ticked, RememberTable, ::testing::Bool());

// A text sudo would not read as one password (pasted lines, a NUL, more than PAM takes) never
// reaches it: the dialog says why under the field and stays open, and the right password typed
// after it goes through alone.
TEST_F(PasswordDialogTunTest, APasswordSudoCannotReadAsItselfIsRefusedInTheDialog) {
    startProxy();
    switchTunOn();
    ASSERT_TRUE(waitUntil([this] { return _app->dialogHost().openCount() == 1; }, 10000));
    for (const UnreadablePassword &c : unreadablePasswords(kSudoPassword)) {
        paste(c.text);
        ASSERT_EQ(field()->text(), c.text) << c.name;
        confirm();
        QCoreApplication::processEvents();
        ASSERT_EQ(_app->dialogHost().openCount(), 1) << c.name;
        EXPECT_EQ(field()->errorText(), c.message) << c.name;
        EXPECT_FALSE(result.has_value()) << c.name;
        EXPECT_TRUE(tools->callsOf(QStringLiteral("sudo")).empty()) << c.name;
        if (!c.kind.isEmpty())
            saveScreenshot(_root.get(), QStringLiteral("password_dialog_") + c.kind);
    }

    paste(kSudoPassword);
    confirm();
    ASSERT_TRUE(waitUntil([this] { return result.has_value(); }, 20000));
    ASSERT_TRUE(result->succeeded()) << result->message()->toStdString();
    for (const auto &call : tools->callsOf(QStringLiteral("sudo")))
        EXPECT_EQ(call.input, kSudoPassword.toUtf8() + '\n');
}

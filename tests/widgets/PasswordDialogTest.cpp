#include "core/PasswordManager.h"
#include "core/PasswordPrompt.h"
#include "support/EventWait.h"
#include "support/ShellFixture.h"
#include "utils/Detached.h"
#include "widgets/CustomTextField.h"
#include "widgets/DialogHost.h"
#include "widgets/PasswordDialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

enum class Finish { confirm, enter, cancel, barrier, escape };

struct InputCase {
    const char *name;
    QString typed;
    bool untick;
    Finish finish;
    // Nothing while the dialog is expected to stay open or answer nothing.
    std::optional<PasswordResult> answer;
    bool staysOpen;
};

std::ostream &operator<<(std::ostream &out, const InputCase &c) {
    return out << c.name;
}

} // namespace

class PasswordDialogTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        startShell();
        PasswordManager::getInstance().initialize();
        PasswordPrompt::setCurrent(&dialog);
    }
    void TearDown() override {
        PasswordPrompt::setCurrent(nullptr);
        ShellFixture::TearDown();
    }

    // Asks through the engine's interface, as the TUN task does.
    void ask(bool useStored) {
        done = false;
        answer.reset();
        startDetached(QStringLiteral("ask"), [this, useStored]() -> QCoro::Task<void> {
            auto showing = PasswordPrompt::current()->show(useStored);
            answer = co_await std::move(showing);
            done = true;
        });
    }
    void storePassword(const QString &password) {
        auto saving = PasswordManager::getInstance().savePassword(password);
        ASSERT_TRUE(finishTask(std::move(saving)));
    }
    CustomTextField *field() const { return topDialogCard()->findChild<CustomTextField *>(QStringLiteral("passwordField")); }
    QToolButton *eye() const { return topDialogCard()->findChild<QToolButton *>(QStringLiteral("passwordEye")); }
    QCheckBox *remember() const { return topDialogCard()->findChild<QCheckBox *>(QStringLiteral("passwordSave")); }

    PasswordDialog dialog;
    std::optional<PasswordResult> answer;
    bool done = false;
};

TEST_F(PasswordDialogTest, ARememberedPasswordAnswersWithoutADialog) {
    storePassword(QStringLiteral(" stored secret "));
    ask(true);
    ASSERT_TRUE(waitUntil([this] { return done; }));
    EXPECT_EQ(openDialogs(), 0);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->password, QStringLiteral(" stored secret ")) << "a stored password is not trimmed";
    EXPECT_TRUE(answer->savePassword);
}

TEST_F(PasswordDialogTest, AskingAgainAfterARefusalIgnoresTheRememberedPassword) {
    storePassword(QStringLiteral("old"));
    ask(false);
    ASSERT_TRUE(waitForDialog());
    EXPECT_FALSE(done);
    EXPECT_TRUE(field()->text().isEmpty());
}

TEST_F(PasswordDialogTest, OpensFocusedHiddenAndTicked) {
    ask(true);
    ASSERT_TRUE(waitForDialog());
    EXPECT_TRUE(dialogShows(PasswordDialog::kTitle));
    EXPECT_TRUE(dialogShows(PasswordDialog::kMessage));
    EXPECT_EQ(QApplication::focusWidget(), field()->lineEdit());
    EXPECT_EQ(field()->lineEdit()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(remember()->isChecked());
    saveScreenshot(rootView(), QStringLiteral("password_dialog"));

    QTest::keyClicks(field()->lineEdit(), QStringLiteral("secret"));
    // The eye shows the text and turns into the crossed-out eye, and back.
    QTest::mouseClick(eye(), Qt::LeftButton);
    EXPECT_EQ(field()->lineEdit()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(eye()->property("iconCodePoint").toUInt(), 0xE6BEu);
    saveScreenshot(rootView(), QStringLiteral("password_dialog_shown"));
    QTest::mouseClick(eye(), Qt::LeftButton);
    EXPECT_EQ(field()->lineEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(eye()->property("iconCodePoint").toUInt(), 0xE6BDu);
}

class PasswordInputTable : public PasswordDialogTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(PasswordInputTable, Answers) {
    const InputCase c = GetParam();
    ask(true);
    ASSERT_TRUE(waitForDialog());
    QTest::keyClicks(field()->lineEdit(), c.typed);
    if (c.untick)
        QTest::mouseClick(remember(), Qt::LeftButton, {}, QPoint(8, remember()->height() / 2));
    switch (c.finish) {
    case Finish::confirm:
        ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
        break;
    case Finish::enter:
        QTest::keyClick(field()->lineEdit(), Qt::Key_Return);
        settle();
        break;
    case Finish::cancel:
        ASSERT_TRUE(clickDialogButton(QStringLiteral("取消")));
        break;
    case Finish::barrier:
        clickBarrier();
        break;
    case Finish::escape:
        pressKey(Qt::Key_Escape);
        break;
    }
    if (c.staysOpen) {
        settle();
        EXPECT_EQ(openDialogs(), 1);
        EXPECT_FALSE(done);
        const bool refusedBlank = c.finish == Finish::confirm || c.finish == Finish::enter;
        EXPECT_EQ(field()->errorText(), refusedBlank ? QStringLiteral("请输入密码") : QString());
        if (refusedBlank) {
            saveScreenshot(rootView(), QStringLiteral("password_dialog_error"));
            // The line stays while the user types, and a later confirm with text goes through.
            QTest::keyClicks(field()->lineEdit(), QStringLiteral("x"));
            EXPECT_EQ(field()->errorText(), QStringLiteral("请输入密码"));
            ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
            ASSERT_TRUE(waitUntil([this] { return done; }));
            EXPECT_EQ(answer->password, (c.typed + QStringLiteral("x")).trimmed());
        }
        return;
    }
    ASSERT_TRUE(waitUntil([this] { return done; }));
    EXPECT_EQ(openDialogs(), 0);
    ASSERT_EQ(answer.has_value(), c.answer.has_value());
    if (c.answer) {
        EXPECT_EQ(answer->password, c.answer->password);
        EXPECT_EQ(answer->savePassword, c.answer->savePassword);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PasswordInputTable,
    ::testing::Values(InputCase{"empty", QString(), false, Finish::confirm, std::nullopt, true},
                      InputCase{"spaces", QStringLiteral("   "), false, Finish::confirm, std::nullopt, true},
                      InputCase{"spacesByEnter", QStringLiteral("  "), false, Finish::enter, std::nullopt, true},
                      InputCase{"trimmedOuterSpaces", QStringLiteral("  p w  "), false, Finish::confirm,
                                PasswordResult{QStringLiteral("p w"), true}, false},
                      InputCase{"unticked", QStringLiteral("pw"), true, Finish::confirm, PasswordResult{QStringLiteral("pw"), false}, false},
                      InputCase{"enter", QStringLiteral("pw"), false, Finish::enter, PasswordResult{QStringLiteral("pw"), true}, false},
                      InputCase{"cancel", QStringLiteral("pw"), false, Finish::cancel, std::nullopt, false},
                      InputCase{"barrier", QStringLiteral("pw"), false, Finish::barrier, std::nullopt, true},
                      InputCase{"escape", QStringLiteral("pw"), false, Finish::escape, std::nullopt, true}));

TEST_F(PasswordDialogTest, DarkThemeScreenshots) {
    setDark(true);
    ask(true);
    ASSERT_TRUE(waitForDialog());
    saveScreenshot(rootView(), QStringLiteral("password_dialog_dark"));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    saveScreenshot(rootView(), QStringLiteral("password_dialog_error_dark"));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("取消")));
    ASSERT_TRUE(waitUntil([this] { return done; }));
    EXPECT_FALSE(answer);
}

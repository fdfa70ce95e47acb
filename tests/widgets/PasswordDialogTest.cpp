#include "foundation/Detached.h"
#include "settings/PasswordManager.h"
#include "settings/PasswordPrompt.h"
#include "support/EventWait.h"
#include "support/ShellFixture.h"
#include "widgets/CustomTextField.h"
#include "widgets/DialogHost.h"
#include "widgets/PasswordDialog.h"
#include "widgets/ThemedCheckBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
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
            EXPECT_EQ(answer->password, c.typed + QStringLiteral("x"));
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
                      InputCase{"outerSpacesKept", QStringLiteral("  p w  "), false, Finish::confirm,
                                PasswordResult{QStringLiteral("  p w  "), true}, false},
                      InputCase{"unticked", QStringLiteral("pw"), true, Finish::confirm, PasswordResult{QStringLiteral("pw"), false}, false},
                      InputCase{"enter", QStringLiteral("pw"), false, Finish::enter, PasswordResult{QStringLiteral("pw"), true}, false},
                      InputCase{"cancel", QStringLiteral("pw"), false, Finish::cancel, std::nullopt, false},
                      InputCase{"barrier", QStringLiteral("pw"), false, Finish::barrier, std::nullopt, true},
                      InputCase{"escape", QStringLiteral("pw"), false, Finish::escape, std::nullopt, true}));

// After a refused "确定" the user types on: the keys must reach the field, whether the button
// was clicked or reached by Tab and pressed with Space.
enum class Refusal { click, tabAndSpace };

void PrintTo(Refusal refusal, std::ostream *out) {
    *out << (refusal == Refusal::click ? "click" : "tab and space");
}

class RefusedConfirmTable : public PasswordDialogTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedConfirmTable, GivesTheFocusBackToTheField) {
    ask(true);
    ASSERT_TRUE(waitForDialog());
    QAbstractButton *confirm = findButton(QStringLiteral("确定"));
    ASSERT_NE(confirm, nullptr);
    QList<QWidget *> focused;
    const auto watch = QObject::connect(qApp, &QApplication::focusChanged, [&](QWidget *, QWidget *now) { focused << now; });
    if (GetParam() == Refusal::click) {
        ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
        EXPECT_FALSE(focused.contains(confirm)) << "a click on a text button took the focus";
    } else {
        confirm->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), confirm);
        pressKey(Qt::Key_Space);
    }
    QObject::disconnect(watch);
    EXPECT_EQ(field()->errorText(), QStringLiteral("请输入密码"));
    EXPECT_EQ(QApplication::focusWidget(), field()->lineEdit());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("pw"));
    EXPECT_EQ(field()->text(), QStringLiteral("pw"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([this] { return done; }));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->password, QStringLiteral("pw"));
}

INSTANTIATE_TEST_SUITE_P(Ways, RefusedConfirmTable, ::testing::Values(Refusal::click, Refusal::tabAndSpace),
                         [](const ::testing::TestParamInfo<Refusal> &info) {
                             return std::string(info.param == Refusal::click ? "click" : "tabAndSpace");
                         });

// A double click in the field selects a word, as in any text field: the dialog's guard against
// double clicks must not take it.
TEST_F(PasswordDialogTest, ADoubleClickInTheFieldSelectsAWord) {
    ask(true);
    ASSERT_TRUE(waitForDialog());
    QLineEdit *edit = field()->lineEdit();
    QTest::keyClicks(edit, QStringLiteral("hello world"));
    QTest::mouseClick(eye(), Qt::LeftButton);
    ASSERT_EQ(edit->echoMode(), QLineEdit::Normal);
    const int x = edit->contentsRect().left() + 4 + edit->fontMetrics().horizontalAdvance(QStringLiteral("he"));
    const QPoint inWindow = edit->mapTo(rootView()->window(), QPoint(x, edit->height() / 2));
    QTest::mouseDClick(rootView()->window()->windowHandle(), Qt::LeftButton, Qt::NoModifier, inWindow);
    settle();
    EXPECT_EQ(edit->selectedText(), QStringLiteral("hello"));
    EXPECT_EQ(openDialogs(), 1);
}

namespace {
// Pixels of the image inside rect that are close to colour (each channel within 24).
int pixelsNear(const QImage &image, const QRect &rect, const QColor &colour) {
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor at = image.pixelColor(x, y);
            if (std::abs(at.red() - colour.red()) <= 24 && std::abs(at.green() - colour.green()) <= 24 &&
                std::abs(at.blue() - colour.blue()) <= 24)
                ++count;
        }
    }
    return count;
}
} // namespace

TEST_F(PasswordDialogTest, DarkThemeScreenshots) {
    setDark(true);
    ask(true);
    ASSERT_TRUE(waitForDialog());
    saveScreenshot(rootView(), QStringLiteral("password_dialog_dark"));
    // "记住密码" as Material draws it on the dark card: ticked, a primary-filled box with a white
    // tick; unticked, an empty box with a light border. Never a white box with a pale tick.
    QCheckBox *box = remember();
    const int side = ThemedCheckBox::kBoxSize;
    QImage ticked = rootView()->grab().toImage();
    // The box at the left end of the row, whoever draws it.
    const QRect square = QRect(0, (box->height() - side) / 2, side + 4, side).translated(box->mapTo(rootView(), QPoint(0, 0)));
    EXPECT_GT(pixelsNear(ticked, square, QColor(0x21, 0x96, 0xF3)), side * side / 3);
    EXPECT_GT(pixelsNear(ticked, square, Qt::white), side / 2);
    EXPECT_LT(pixelsNear(ticked, square, Qt::white), side * side / 3) << "a white box";
    box->setChecked(false);
    QImage unticked = rootView()->grab().toImage();
    EXPECT_EQ(pixelsNear(unticked, square, QColor(0x21, 0x96, 0xF3)), 0);
    EXPECT_GT(pixelsNear(unticked, square, Qt::white), side);
    EXPECT_GT(pixelsNear(unticked, square.adjusted(5, 5, -5, -5), QColor(0x42, 0x42, 0x42)), 16) << "an empty box";
    saveScreenshot(rootView(), QStringLiteral("password_dialog_dark_unticked"));
    box->setChecked(true);
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    saveScreenshot(rootView(), QStringLiteral("password_dialog_error_dark"));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("取消")));
    ASSERT_TRUE(waitUntil([this] { return done; }));
    EXPECT_FALSE(answer);
}

/*
 * Parameterized tests drive the app's dialogs through button clicks, barrier taps, Escape and
 * double clicks. They check which actions ran, how many dialogs stay open, and that each action
 * ran only after its own dialog had closed. The fixture opens every dialog inside a detached task,
 * as a controller would. It records each action's name together with the open-dialog count at the
 * moment the action runs, and sets `finished` once the dialog's task returns. Further tests stack
 * dialogs over a page to check that a gesture never falls through, check that overflowing text
 * scrolls inside a fixed box, and take screenshots in both themes.
 */
#include "foundation/Detached.h"
#include "routes/AppPages.h"
#include "routes/Navigator.h"
#include "support/EventWait.h"
#include "support/ShellFixture.h"
#include "widgets/AlertDialogFrame.h"
#include "widgets/AppDialogs.h"
#include "widgets/DialogHost.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// How `perform` activates the top dialog: `button` and `doubleClick` look up `Case::button` by its
// label, `barrier` taps outside the card, and `escape` sends the key to whatever has focus.
enum class Gesture { button, barrier, escape, doubleClick };

// One table row. `expectedActions` lists action names in the order they must run, and an empty
// list means a dismissal that runs nothing. `closes` is read only by the error table; the other
// tables derive or fix the expected dialog count themselves.
struct Case {
    const char *name;
    Gesture gesture;
    QString button; // for button and doubleClick
    QStringList expectedActions;
    bool closes;
};

// gtest prints a parameter through this, so a failing row is reported by its name rather than as
// raw bytes.
std::ostream &operator<<(std::ostream &out, const Case &c) {
    return out << c.name;
}

} // namespace

class AppDialogsTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        // The base setup runs first; each test then starts with a shell running and opens its own
        // dialogs.
        startShell();
    }

    // Records an action and whether its dialog was already gone when it ran.
    std::function<void()> action(const QString &name) {
        // `name` is copied into the closure because the action runs long after this call returns.
        // The count taken here is the number of dialogs still open when the action fires; it is 1
        // when the top of two stacked dialogs closed first.
        return [this, name] {
            actions << name;
            dialogsWhenActing << openDialogs();
        };
    }

    // Opens a dialog through its task, as a controller would, and notes when the task ends.
    void open(std::function<QCoro::Task<void>()> show) {
        // Reset per dialog, so a task left over from an earlier `open` cannot satisfy a later
        // `waitUntil`.
        finished = false;
        // `show` is called inside the task, so the dialog appears when the task starts. `finished`
        // turns true only after the awaited dialog task completes, which is after the dialog has
        // been answered.
        startDetached(QStringLiteral("dialog"), [this, show]() -> QCoro::Task<void> {
            auto showing = show();
            co_await std::move(showing);
            finished = true;
        });
        // Runs pending events so the dialog is on screen before the caller counts or searches it.
        settle();
    }

    void perform(const Case &c) {
        switch (c.gesture) {
        case Gesture::button:
            // An ASSERT in a void helper returns from `perform` only, so the test itself carries
            // on to its checks after a missing button.
            ASSERT_TRUE(clickDialogButton(c.button));
            break;
        case Gesture::barrier:
            clickBarrier();
            break;
        case Gesture::escape:
            pressKey(Qt::Key_Escape);
            break;
        case Gesture::doubleClick: {
            QAbstractButton *button = findButton(c.button);
            ASSERT_NE(button, nullptr);
            doubleClick(button);
            break;
        }
        }
    }

    // Action names in the order they ran; `dialogsWhenActing` holds the dialog count for each
    // entry at the same index.
    QStringList actions;
    QList<int> dialogsWhenActing;
    bool finished = false;
};

class ErrorDialogTable : public AppDialogsTest, public ::testing::WithParamInterface<Case> {};

// Two error dialogs are stacked, so a gesture that leaks past the top one would close or act on
// the one below.
TEST_P(ErrorDialogTable, ClosesThenActs) {
    const Case c = GetParam();
    // A dialog below it: a gesture on the top one must never reach it.
    open([] { return AppDialogs::showError(QStringLiteral("below"), QStringLiteral("下面")); });
    open([this] {
        return AppDialogs::showError(QStringLiteral("无法连接到服务器，请检查网络连接或稍后再试"), QStringLiteral("网络连接错误"),
                                     QStringLiteral("知道了"), action(QStringLiteral("confirm")));
    });
    // A count other than 2 means the first dialog did not stay under the second, and every later
    // expectation would be meaningless.
    ASSERT_EQ(openDialogs(), 2);
    perform(c);
    EXPECT_EQ(actions, c.expectedActions);
    // The expected value is 1, not 0, because the dialog below stays open. For example, a confirm
    // that ran while its own dialog was still up would record 2.
    for (int open : dialogsWhenActing)
        EXPECT_EQ(open, 1) << "the action ran before its dialog closed";
    EXPECT_EQ(openDialogs(), c.closes ? 1 : 2);
    EXPECT_TRUE(dialogShows(c.closes ? QStringLiteral("below") : QStringLiteral("网络连接错误")));
    // The task completes only when its dialog closes, so an open dialog would make this wait fail.
    if (c.closes)
        EXPECT_TRUE(waitUntil([&] { return finished; }));
}

// Every row closes the top dialog. Barrier and Escape dismiss it with no action, while a double
// click on the button still runs `confirm` exactly once.
INSTANTIATE_TEST_SUITE_P(Gestures, ErrorDialogTable,
                         ::testing::Values(Case{"button", Gesture::button, QStringLiteral("知道了"), {QStringLiteral("confirm")}, true},
                                           Case{"barrier", Gesture::barrier, {}, {}, true},
                                           Case{"escape", Gesture::escape, {}, {}, true},
                                           Case{"doubleClick", Gesture::doubleClick, QStringLiteral("知道了"),
                                                {QStringLiteral("confirm")}, true}));

class ConfirmationTable : public AppDialogsTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ConfirmationTable, RunsAtMostOneActionAfterClosing) {
    const Case c = GetParam();
    open([] { return AppDialogs::showError(QStringLiteral("below"), QStringLiteral("下面")); });
    // Only the left label is passed. The rows find the right button under the label 手动重启.
    open([this] {
        return AppDialogs::showConfirmDialog(QStringLiteral("取消"), QStringLiteral("代理核心未运行"), action(QStringLiteral("left")),
                                             action(QStringLiteral("right")), QStringLiteral("提示"));
    });
    ASSERT_EQ(openDialogs(), 2);
    perform(c);
    EXPECT_EQ(actions, c.expectedActions);
    for (int open : dialogsWhenActing)
        EXPECT_EQ(open, 1);
    // Every row, dismissals included, leaves just the dialog below, so `Case::closes` is not
    // consulted here.
    EXPECT_EQ(openDialogs(), 1);
    EXPECT_TRUE(waitUntil([&] { return finished; }));
}

INSTANTIATE_TEST_SUITE_P(Gestures, ConfirmationTable,
                         ::testing::Values(Case{"left", Gesture::button, QStringLiteral("取消"), {QStringLiteral("left")}, true},
                                           Case{"right", Gesture::button, QStringLiteral("手动重启"), {QStringLiteral("right")}, true},
                                           Case{"barrier", Gesture::barrier, {}, {}, true},
                                           Case{"escape", Gesture::escape, {}, {}, true},
                                           Case{"doubleClickRight", Gesture::doubleClick, QStringLiteral("手动重启"),
                                                {QStringLiteral("right")}, true}));

// Each row is crossed with forced and non-forced dialogs: 2 × 4 = 8 runs.
class UpdateDialogTable : public AppDialogsTest, public ::testing::WithParamInterface<std::tuple<bool, Case>> {};

TEST_P(UpdateDialogTable, ForcedStaysUntilUpdate) {
    const auto [forced, c] = GetParam();
    open([this, forced = forced] {
        return AppDialogs::showUpdateDialog(forced, action(QStringLiteral("update")), QStringLiteral("修复若干问题"),
                                            QStringLiteral("2.3.0"));
    });
    ASSERT_EQ(openDialogs(), 1);
    // The "later" button exists only on a non-forced dialog.
    EXPECT_EQ(findButton(QStringLiteral("稍后更新")) != nullptr, !forced);
    // A forced dialog has no "later" button to press, so that combination has nothing more to
    // check.
    if (forced && c.button == QStringLiteral("稍后更新"))
        return;
    perform(c);
    const bool dismissing = c.gesture == Gesture::barrier || c.gesture == Gesture::escape;
    // Only a forced dialog refuses a dismissal. Forced with Escape leaves 1 dialog open,
    // non-forced with a barrier tap leaves 0, and "update" closes either kind.
    const bool closes = !(forced && dismissing);
    EXPECT_EQ(openDialogs(), closes ? 0 : 1);
    EXPECT_EQ(actions, c.expectedActions);
}

INSTANTIATE_TEST_SUITE_P(
    Gestures, UpdateDialogTable,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(Case{"update", Gesture::button, QStringLiteral("立即更新"), {QStringLiteral("update")}, true},
                                         Case{"later", Gesture::button, QStringLiteral("稍后更新"), {}, true},
                                         Case{"barrier", Gesture::barrier, {}, {}, true},
                                         Case{"escape", Gesture::escape, {}, {}, true})));

// A real double click on a dialog's button, over a page button: the first click closes the
// dialog and acts; the second lands where the dialog was and must press nothing there.
TEST_F(AppDialogsTest, ADoubleClickOnADialogButtonNeverPressesThePageButtonBelow) {
    const QString route = QStringLiteral("/underneath");
    int pagePresses = 0;
    // The page's button counts presses through a reference to a local, which is valid because the
    // route is removed before the test returns.
    AppPages::add(AppPage::route(route, {}, [&pagePresses] {
        auto *button = new QPushButton(QStringLiteral("下面的按钮"));
        button->setObjectName(QStringLiteral("pageButton"));
        QObject::connect(button, &QPushButton::pressed, [&pagePresses] { ++pagePresses; });
        return button;
    }));
    ASSERT_TRUE(navigator().push(route));
    settle();
    open([this] {
        return AppDialogs::showError(QStringLiteral("无法连接到服务器"), QStringLiteral("网络连接错误"), QStringLiteral("确定"),
                                     action(QStringLiteral("confirm")));
    });
    QAbstractButton *confirm = findButton(QStringLiteral("确定"));
    ASSERT_NE(confirm, nullptr);
    auto *page = navigator().currentView();
    // The confirm button's centre, in window coordinates, is the spot where the second click of
    // the double click lands after the dialog is gone.
    const QPoint at = confirm->mapTo(rootView()->window(), confirm->rect().center());
    // A precondition: unless the page lies under that spot, a zero press count would prove
    // nothing.
    ASSERT_TRUE(page->rect().contains(page->mapFrom(rootView()->window(), at))) << "the page button lies below";
    doubleClick(confirm);
    EXPECT_EQ(actions, QStringList{QStringLiteral("confirm")});
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_EQ(pagePresses, 0);
    // The page button itself still answers a click, and a double click, once the dialog is gone.
    QTest::mouseClick(rootView()->window()->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    settle();
    EXPECT_EQ(pagePresses, 1);
    doubleClick(page);
    // A double click on the page adds two presses, taking the count from 1 to 3.
    EXPECT_EQ(pagePresses, 3);
    AppPages::remove(route);
}

namespace {

// A second activation of a button whose dialog the first one closed, in the same loop turn.
enum class Again { queuedClicks, keyPresses };

// `button` is the label to activate twice; `action` is the single name expected to have run.
struct AgainCase {
    const char *name;
    Again again;
    QString button;
    QString action;
};

std::ostream &operator<<(std::ostream &out, const AgainCase &c) {
    return out << c.name;
}

} // namespace

class SecondActivationTable : public AppDialogsTest, public ::testing::WithParamInterface<AgainCase> {};

TEST_P(SecondActivationTable, RunsNoAction) {
    const AgainCase c = GetParam();
    open([this] {
        return AppDialogs::showConfirmation(QStringLiteral("取消"), QStringLiteral("确认"), QStringLiteral("确定要退出吗？"),
                                            action(QStringLiteral("left")), action(QStringLiteral("right")),
                                            QStringLiteral("确认退出"));
    });
    QAbstractButton *button = findButton(c.button);
    ASSERT_NE(button, nullptr);
    // Local coordinates of the button's centre; the global position is derived from it for the
    // synthetic events.
    const QPoint centre = button->rect().center();
    for (int i = 0; i < 2; ++i) {
        if (c.again == Again::queuedClicks) {
            const QPoint global = button->mapToGlobal(centre);
            // The events are posted, not sent, so both press-release pairs wait in the queue and
            // arrive in one loop turn. The second pair therefore reaches a button whose dialog the
            // first pair has just closed.
            QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonPress, centre, global, Qt::LeftButton,
                                                                Qt::LeftButton, Qt::NoModifier));
            QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonRelease, centre, global,
                                                                Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
        } else {
            // Space activates the button; the second key click follows at once, before `settle`
            // lets the closing finish.
            QTest::keyClick(button, Qt::Key_Space);
        }
    }
    settle();
    EXPECT_EQ(actions, QStringList{c.action});
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_TRUE(waitUntil([&] { return finished; }));
}

// The queued clicks are tried on both buttons; the key presses only on the right one.
INSTANTIATE_TEST_SUITE_P(
    Activations, SecondActivationTable,
    ::testing::Values(AgainCase{"queuedClicksLeft", Again::queuedClicks, QStringLiteral("取消"), QStringLiteral("left")},
                      AgainCase{"queuedClicksRight", Again::queuedClicks, QStringLiteral("确认"), QStringLiteral("right")},
                      AgainCase{"keyPressesRight", Again::keyPresses, QStringLiteral("确认"), QStringLiteral("right")}));

TEST_F(AppDialogsTest, ManyNoteLinesScrollInsideTheBoxNotTheCard) {
    open([] { return AppDialogs::showUpdateDialog(false, {}, QStringLiteral("修复问题"), QStringLiteral("2.3.0")); });
    // The card height with one line of notes is the reference that a 60-line forced dialog must
    // match.
    const int oneLine = topDialogCard()->height();
    saveScreenshot(rootView(), QStringLiteral("dialog_update"));
    // The first dialog is non-forced only so that "later" can dismiss it before the second one
    // opens.
    ASSERT_TRUE(clickDialogButton(QStringLiteral("稍后更新")));

    QStringList lines;
    for (int i = 1; i <= 60; ++i)
        lines << QStringLiteral("第%1条：改进了连接的稳定性").arg(i);
    open([notes = lines.join(QLatin1Char('\n'))] {
        return AppDialogs::showUpdateDialog(true, {}, notes, QStringLiteral("2.3.0"));
    });
    EXPECT_EQ(topDialogCard()->height(), oneLine);
    auto *notes = topDialogCard()->findChild<QFrame *>(QStringLiteral("updateNotes"));
    ASSERT_NE(notes, nullptr);
    // The notes box keeps a fixed 150 px height, and its scroll range must be positive, so the
    // extra lines scroll inside it.
    EXPECT_EQ(notes->height(), 150);
    EXPECT_TRUE(notes->findChild<QScrollArea *>()->verticalScrollBar()->maximum() > 0);
    saveScreenshot(rootView(), QStringLiteral("dialog_update_forced_long"));
}

TEST_F(AppDialogsTest, LongMessageScrollsInsideACardThatFitsTheWindow) {
    QStringList lines;
    for (int i = 1; i <= 80; ++i)
        lines << QStringLiteral("错误详情第%1行").arg(i);
    open([message = lines.join(QLatin1Char('\n'))] { return AppDialogs::showError(message, QStringLiteral("错误")); });
    QWidget *card = topDialogCard();
    ASSERT_NE(card, nullptr);
    // The card must keep at least 48 px of the window free in total, and start at least 24 px
    // below the top.
    EXPECT_LE(card->height(), kHeight - 48);
    EXPECT_GE(card->geometry().top(), 24);
    // The button is still on the card and works.
    QAbstractButton *confirm = findButton(QStringLiteral("确定"));
    ASSERT_NE(confirm, nullptr);
    // The button's bottom edge lies within the card, so it has not been pushed out of view by the
    // long message.
    EXPECT_LE(confirm->mapTo(card, confirm->rect().bottomLeft()).y(), card->height());
    saveScreenshot(rootView(), QStringLiteral("dialog_error_long"));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    EXPECT_EQ(openDialogs(), 0);
}

TEST_F(AppDialogsTest, ScreenshotsOfEachDialogInBothThemes) {
    for (bool dark : {false, true}) {
        setDark(dark);
        const QString suffix = dark ? QStringLiteral("_dark") : QStringLiteral("_light");
        open([] {
            return AppDialogs::showError(QStringLiteral("无法连接到服务器，请检查网络连接或稍后再试"), QStringLiteral("网络连接错误"),
                                         QStringLiteral("知道了"));
        });
        saveScreenshot(rootView(), QStringLiteral("dialog_error") + suffix);
        // The click results go unchecked here; the dialog count at the end of each round shows
        // that both dialogs closed.
        clickDialogButton(QStringLiteral("知道了"));
        open([] {
            return AppDialogs::showConfirmDialog(QStringLiteral("取消"), QStringLiteral("代理核心未运行，是否手动重启？"), {}, {},
                                                 QStringLiteral("提示"));
        });
        saveScreenshot(rootView(), QStringLiteral("dialog_confirm") + suffix);
        clickDialogButton(QStringLiteral("取消"));
        EXPECT_EQ(openDialogs(), 0);
    }
}

// A message that fits shows no scroll bar beside it, on the frame it opens in and after the
// events have settled; one taller than the window scrolls. Both kinds of dialog card: the
// client's own and the alert frame that the pages' confirmations use.
enum class Card { appDialog, alertFrame };

// `scrolls` is whether the message must overflow its scroll area.
struct MessageCase {
    const char *name;
    QString message;
    bool scrolls;
};

// Prints a readable card kind for gtest failure messages.
std::ostream &operator<<(std::ostream &out, Card card) {
    return out << (card == Card::appDialog ? "app dialog" : "alert frame");
}

std::ostream &operator<<(std::ostream &out, const MessageCase &c) {
    return out << c.name;
}

class MessageScrollBar : public AppDialogsTest, public ::testing::WithParamInterface<std::tuple<Card, MessageCase>> {
protected:
    // Opened as a page opens it, nobody waiting: the dialog stands before any event runs.
    void openMessage(Card card, const QString &message) {
        if (card == Card::appDialog) {
            AppDialogs::showError(message, QStringLiteral("无法启动"));
            return;
        }
        // The alert frame gets the same word-wrapped text a page would give it.
        auto *text = new QLabel(message);
        text->setWordWrap(true);
        auto *frame = new AlertDialogFrame(QStringLiteral("关闭连接"), text);
        // The handle is shared because the button's closure needs it before `open` has returned
        // it. The closure captures the empty handle, and the result is assigned into it
        // afterwards, keeping it alive past this function.
        auto dialog = std::make_shared<DialogHandle>();
        frame->addAction(QStringLiteral("确定"), [dialog] { dialog->close(); });
        *dialog = DialogHost::current()->open(frame, AlertDialogFrame::dialogOptions());
    }
};

TEST_P(MessageScrollBar, ShowsOnlyWhenTheMessageOverflows) {
    const auto [card, c] = GetParam();
    openMessage(card, c.message);
    // The ASSERTs return from this lambda only. The bar's visibility and its positive range must
    // both agree with `scrolls`, so a hidden bar with a range, or the reverse, still fails.
    auto check = [&](const char *when) {
        QWidget *shown = topDialogCard();
        ASSERT_NE(shown, nullptr) << when;
        auto *area = shown->findChild<QScrollArea *>();
        ASSERT_NE(area, nullptr) << when;
        EXPECT_EQ(area->verticalScrollBar()->isVisible(), c.scrolls) << when;
        EXPECT_EQ(area->verticalScrollBar()->maximum() > 0, c.scrolls) << when;
    };
    // For example, "dialog_message_app_one_line".
    const QString name = QStringLiteral("dialog_message_%1_%2")
                             .arg(card == Card::appDialog ? QStringLiteral("app") : QStringLiteral("alert"),
                                  QString::fromLatin1(c.name));
    // Checked before any event has run and again after settling, since layout can change between
    // the first frame and the settled one.
    check("at once");
    saveScreenshot(rootView(), name + QStringLiteral("_at_once"));
    settle();
    check("settled");
    saveScreenshot(rootView(), name);
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    EXPECT_EQ(openDialogs(), 0);
}

// Eighty lines, the same text as the long-message test, so the dialog must overflow.
QString manyLines() {
    QStringList lines;
    for (int i = 1; i <= 80; ++i)
        lines << QStringLiteral("错误详情第%1行").arg(i);
    return lines.join(QLatin1Char('\n'));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, MessageScrollBar,
    ::testing::Combine(::testing::Values(Card::appDialog, Card::alertFrame),
                       ::testing::Values(MessageCase{"one_line", QStringLiteral("代理服务正在停止中，请等待几秒后再尝试启动"), false},
                                         MessageCase{"short", QStringLiteral("连接失败"), false},
                                         MessageCase{"three_lines", QStringLiteral("第一行\n第二行\n第三行"), false},
                                         MessageCase{"overflowing", manyLines(), true})),
    [](const ::testing::TestParamInfo<std::tuple<Card, MessageCase>> &info) {
        // Builds the readable parameter names, such as "App_one_line" or "Alert_overflowing", from
        // the card kind and the case name: 2 × 4 = 8 runs.
        return std::string(std::get<0>(info.param) == Card::appDialog ? "App_" : "Alert_") + std::get<1>(info.param).name;
    });

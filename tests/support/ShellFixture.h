#pragma once

#include "startup/MyApp.h"
#include "support/FakeHost.h"
#include "support/Screenshot.h"
#include "support/TestEnvironment.h"
#include "support/VirtualClock.h"
#include "widgets/SnackbarHost.h"

#include <QAbstractButton>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class DialogHost;
class QLabel;
class Navigator;

// The shell in a 500×920 root view, as the host hands it over, for page and dialog tests: the
// test's own data directory, a FakeHost serving "window_manager", "tray_manager" and
// "window_ext", the virtual clock (snackbars and every Clock wait run on it), animations off,
// light theme unless a test forces dark with setDark().
//
//     class LoginViewTest : public ShellFixture {};
//     TEST_F(LoginViewTest, ...) {
//         startShell("/login");                       // your route must be registered (AppPages)
//         QTest::keyClicks(findChild<QLineEdit>(...), "me@example.com");
//         clickButton(QStringLiteral("登录"));          // any visible button by its text
//         ASSERT_TRUE(waitForDialog());
//         EXPECT_TRUE(dialogShows(QStringLiteral("请输入密码")));
//         saveScreenshot(rootView(), QStringLiteral("login_error"));
//         clickDialogButton(QStringLiteral("确定"));
//         EXPECT_EQ(lastSnackbar()->title, QStringLiteral("错误"));
//     }
class ShellFixture : public TestEnvironment {
protected:
    static constexpr int kWidth = 500;
    static constexpr int kHeight = 920;

    void SetUp() override;
    void TearDown() override;

    // Builds the shell and opens route (without the initial binding unless one is given).
    // An empty route builds the shell without opening a page.
    void startShell(const QString &route = {}, std::function<void()> initialBinding = {});

    QWidget *rootView() const { return _root.get(); }
    MyApp &app() const { return *_app; }
    Navigator &navigator() const;
    DialogHost &dialogHost() const;
    FakeHost &host() const { return *_host; }
    VirtualClock &clock() { return _clock; }

    // Forces the system's light or dark mode and re-applies the theme.
    void setDark(bool dark);

    // Lets queued work run (replies of the fake host, resumed coroutines).
    static void settle();

    // The visible, enabled button with exactly this text in the top dialog (or on the page when
    // no dialog is open); nullptr when there is none.
    QAbstractButton *findButton(const QString &text) const;
    // Clicks it with the mouse through the window (press and release at its centre) and lets
    // queued work run; false when there was no such button.
    bool clickButton(const QString &text);
    // The same, but only inside the top dialog.
    bool clickDialogButton(const QString &text);
    // A click on the barrier of the top dialog, outside its card.
    void clickBarrier();
    // A real double click (two clicks through the window) at a widget's centre.
    void doubleClick(QWidget *widget);
    void pressKey(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

    int openDialogs() const;
    QWidget *topDialogCard() const;
    // Runs the loop until a dialog is open (or count are), bounded.
    bool waitForDialog(int count = 1);
    // Whether the top dialog shows a label with this text (or containing it, with contains).
    bool dialogShows(const QString &text, bool contains = false) const;
    // The label of the top dialog that shows it; nullptr when there is none.
    QLabel *dialogLabel(const QString &text, bool contains = false) const;

    const std::vector<SnackbarHost::Request> &snackbars() const { return SnackbarHost::history(); }
    std::optional<SnackbarHost::Request> lastSnackbar() const;

private:
    VirtualClock _clock;
    std::unique_ptr<VirtualClock::Scope> _clockScope;
    std::unique_ptr<FakeHost> _host;
    std::unique_ptr<QWidget> _root;
    MyApp *_app = nullptr;
};

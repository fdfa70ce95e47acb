#include "support/ShellFixture.h"

#include "foundation/PathManager.h"
#include "routes/DependencyContainer.h"
#include "routes/Navigator.h"
#include "support/EventWait.h"
#include "theme/AppTheme.h"
#include "widgets/DialogHost.h"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QWindow>

void ShellFixture::SetUp() {
    TestEnvironment::SetUp();
    // As in the app, the data directory (the test's own) is known before any page shows.
    PathManager::getInstance().initialize();
    _clockScope = std::make_unique<VirtualClock::Scope>(_clock);
    _host = std::make_unique<FakeHost>();
    _host->serve(QStringLiteral("window_manager"));
    _host->serve(QStringLiteral("tray_manager"));
    _host->serve(QStringLiteral("window_ext"));
    AppTheme::setAnimationsEnabled(false);
    AppTheme::setSystemDarkForTests(false);
    SnackbarHost::clearHistory();
    DependencyContainer::instance().clear();
}

void ShellFixture::TearDown() {
    _app = nullptr;
    _root.reset();
    // Views and layers deleted later must go while the clock and host still exist.
    settle();
    DependencyContainer::instance().clear();
    SnackbarHost::clearHistory();
    AppTheme::setSystemDarkForTests(std::nullopt);
    _host.reset();
    _clockScope.reset();
    TestEnvironment::TearDown();
}

void ShellFixture::startShell(const QString &route, std::function<void()> initialBinding) {
    _root = std::make_unique<QWidget>();
    _root->setObjectName(QStringLiteral("appRootView"));
    _root->resize(kWidth, kHeight);
    _app = new MyApp(_root.get(), MyApp::Options{route, std::move(initialBinding)});
    _root->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(_root.get()));
    if (!route.isEmpty())
        _app->run();
    settle();
}

Navigator &ShellFixture::navigator() const {
    return _app->navigator();
}

DialogHost &ShellFixture::dialogHost() const {
    return _app->dialogHost();
}

void ShellFixture::setDark(bool dark) {
    AppTheme::setSystemDarkForTests(dark);
    AppTheme::refresh();
    settle();
}

void ShellFixture::settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

QAbstractButton *ShellFixture::findButton(const QString &text) const {
    QWidget *scope = topDialogCard();
    if (!scope && _app)
        scope = _app->navigator().currentView();
    if (!scope)
        return nullptr;
    for (auto *button : scope->findChildren<QAbstractButton *>()) {
        if (button->text() == text && button->isVisible() && button->isEnabled())
            return button;
    }
    return nullptr;
}

namespace {
// Clicks through the window, as a user would: the press lands on whatever is on top there.
void clickAt(QWidget *root, const QPoint &windowPos) {
    QWindow *window = root->window()->windowHandle();
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, windowPos);
}
} // namespace

bool ShellFixture::clickButton(const QString &text) {
    QAbstractButton *button = findButton(text);
    if (!button)
        return false;
    clickAt(_root.get(), button->mapTo(_root->window(), button->rect().center()));
    settle();
    return true;
}

bool ShellFixture::clickDialogButton(const QString &text) {
    if (!topDialogCard())
        return false;
    return clickButton(text);
}

void ShellFixture::clickBarrier() {
    clickAt(_root.get(), QPoint(5, kHeight - 5));
    settle();
}

void ShellFixture::doubleClick(QWidget *widget) {
    QWindow *window = _root->window()->windowHandle();
    QTest::mouseDClick(window, Qt::LeftButton, Qt::NoModifier, widget->mapTo(_root->window(), widget->rect().center()));
    settle();
}

void ShellFixture::pressKey(int key, Qt::KeyboardModifiers modifiers) {
    QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : _root.get();
    QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
    settle();
}

int ShellFixture::openDialogs() const {
    return _app ? _app->dialogHost().openCount() : 0;
}

QWidget *ShellFixture::topDialogCard() const {
    return _app ? _app->dialogHost().topCard() : nullptr;
}

bool ShellFixture::waitForDialog(int count) {
    return waitUntil([&] { return openDialogs() >= count; }, 3000);
}

bool ShellFixture::dialogShows(const QString &text, bool contains) const {
    return dialogLabel(text, contains) != nullptr;
}

QLabel *ShellFixture::dialogLabel(const QString &text, bool contains) const {
    QWidget *card = topDialogCard();
    if (!card)
        return nullptr;
    for (auto *label : card->findChildren<QLabel *>()) {
        if (contains ? label->text().contains(text) : label->text() == text)
            return label;
    }
    return nullptr;
}

std::optional<SnackbarHost::Request> ShellFixture::lastSnackbar() const {
    const auto &list = SnackbarHost::history();
    if (list.empty())
        return std::nullopt;
    return list.back();
}

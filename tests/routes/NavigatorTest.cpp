#include "foundation/Detached.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"
#include "routes/Navigator.h"
#include "support/EventWait.h"
#include "support/ShellFixture.h"
#include "widgets/DialogHost.h"

#include <QLabel>
#include <QStackedWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

// Counts its lifecycle calls in a journal that outlives it.
struct Journal {
    int inits = 0;
    int closes = 0;
    int destroyed = 0;
};

template<int N>
class TestController : public Controller {
public:
    explicit TestController(std::shared_ptr<Journal> journal) : journal(std::move(journal)) {}
    ~TestController() override { ++journal->destroyed; }
    void onInit() override { ++journal->inits; }
    void onClose() override { ++journal->closes; }
    std::shared_ptr<Journal> journal;
    int value = 0;
};

using AuthController = TestController<1>;
using HomeController = TestController<2>;
using PermanentController = TestController<3>;

} // namespace

class NavigatorTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        auth = std::make_shared<Journal>();
        home = std::make_shared<Journal>();
        permanent = std::make_shared<Journal>();
        auto authBinding = [j = auth] {
            DependencyContainer::instance().lazyPut<AuthController>([j] { return std::make_shared<AuthController>(j); });
        };
        // The view finds its controller while it is built, as the pages do.
        auto authView = [] {
            auto controller = DependencyContainer::instance().find<AuthController>();
            return new QLabel(QStringLiteral("auth %1").arg(reinterpret_cast<quintptr>(controller.get())));
        };
        auto dashboardBinding = [j = permanent] {
            DependencyContainer::instance().lazyPut<PermanentController>(
                [j] { return std::make_shared<PermanentController>(j); });
        };
        permanentBinding = dashboardBinding;
        AppPages::add(AppPage::route(QStringLiteral("/login"), authBinding, authView));
        AppPages::add(AppPage::route(QStringLiteral("/register"), authBinding, authView));
        AppPages::add(AppPage::route(QStringLiteral("/home"),
                       [j = home, dashboardBinding] {
                           dashboardBinding();
                           DependencyContainer::instance().lazyPut<HomeController>(
                               [j] { return std::make_shared<HomeController>(j); });
                       },
                       [] {
                           DependencyContainer::instance().find<HomeController>();
                           DependencyContainer::instance().find<PermanentController>();
                           return new QLabel(QStringLiteral("home"));
                       }));
        AppPages::add(AppPage::child(QStringLiteral("/home"), QStringLiteral("/dashboard"), {},
                                     [] { return new QLabel(QStringLiteral("tab")); }));
    }
    void TearDown() override {
        ShellFixture::TearDown();
        for (const auto *name : {"/login", "/register", "/home", "/home/dashboard"})
            AppPages::remove(QString::fromLatin1(name));
    }

    std::shared_ptr<Journal> auth, home, permanent;
    std::function<void()> permanentBinding;
};

TEST_F(NavigatorTest, ReplaceAllClosesEveryRouteControllerOnce) {
    startShell(QStringLiteral("/login"));
    ASSERT_EQ(navigator().currentRoute(), QStringLiteral("/login"));
    EXPECT_EQ(auth->inits, 1);

    ASSERT_TRUE(navigator().replaceAll(QStringLiteral("/home")));
    settle();
    EXPECT_EQ(auth->closes, 1);
    EXPECT_EQ(auth->destroyed, 1);
    EXPECT_EQ(navigator().routes(), QStringList{QStringLiteral("/home")});
    EXPECT_EQ(app().pageStack()->count(), 1);
    EXPECT_EQ(home->inits, 1);
    EXPECT_EQ(home->closes, 0);
}

TEST_F(NavigatorTest, RegisterSharesTheLoginControllerOverPushAndPop) {
    startShell(QStringLiteral("/login"));
    auto first = DependencyContainer::instance().find<AuthController>();
    first->value = 42;

    ASSERT_TRUE(navigator().push(QStringLiteral("/register")));
    EXPECT_EQ(DependencyContainer::instance().find<AuthController>(), first);
    ASSERT_TRUE(navigator().pop());
    settle();
    EXPECT_EQ(navigator().currentRoute(), QStringLiteral("/login"));
    EXPECT_EQ(auth->inits, 1);
    EXPECT_EQ(auth->closes, 0);
    EXPECT_EQ(DependencyContainer::instance().find<AuthController>()->value, 42);
}

TEST_F(NavigatorTest, PermanentControllerSurvivesHomeLoginHome) {
    startShell(QStringLiteral("/home"), permanentBinding);
    auto dashboard = DependencyContainer::instance().find<PermanentController>();

    ASSERT_TRUE(navigator().replaceAll(QStringLiteral("/login")));
    ASSERT_TRUE(navigator().replaceAll(QStringLiteral("/home")));
    settle();
    EXPECT_EQ(DependencyContainer::instance().find<PermanentController>(), dashboard);
    EXPECT_EQ(permanent->inits, 1);
    EXPECT_EQ(permanent->closes, 0);
    // The home route's own controller left and came back fresh.
    EXPECT_EQ(home->inits, 2);
    EXPECT_EQ(home->closes, 1);
}

TEST_F(NavigatorTest, UnknownRouteIsRefusedAndNothingChanges) {
    startShell(QStringLiteral("/login"));
    EXPECT_FALSE(navigator().push(QStringLiteral("/nowhere")));
    EXPECT_FALSE(navigator().replaceAll(QStringLiteral("/nowhere")));
    EXPECT_FALSE(navigator().pop());
    EXPECT_EQ(navigator().routes(), QStringList{QStringLiteral("/login")});
    EXPECT_EQ(auth->closes, 0);
}

TEST_F(NavigatorTest, ChildRoutesAreBuiltByTheirParent) {
    startShell(QStringLiteral("/home"));
    // The pages' own tabs register as children of "/home" too; this test's tab is among them.
    const auto children = AppPages::children(QStringLiteral("/home"));
    const auto ours = std::find_if(children.begin(), children.end(),
                                   [](const AppPage *page) { return page->name == QStringLiteral("/dashboard"); });
    ASSERT_NE(ours, children.end());
    std::unique_ptr<QWidget> tab(AppPages::build((*ours)->fullName()));
    ASSERT_TRUE(tab);
    EXPECT_EQ(static_cast<QLabel *>(tab.get())->text(), QStringLiteral("tab"));
}

TEST_F(NavigatorTest, ReplaceAllClosesDialogsWithoutActionPushAndPopKeepThem) {
    startShell(QStringLiteral("/login"));
    bool resumed = false;
    QVariant value = QStringLiteral("untouched");
    DialogHandle dialog = dialogHost().open(new QLabel(QStringLiteral("open")));
    startDetached(QStringLiteral("opener"), [&]() -> QCoro::Task<void> {
        auto closing = dialog.result();
        value = co_await closing;
        resumed = true;
    });

    navigator().push(QStringLiteral("/register"));
    navigator().pop();
    EXPECT_EQ(openDialogs(), 1);

    navigator().replaceAll(QStringLiteral("/home"));
    EXPECT_EQ(openDialogs(), 0);
    ASSERT_TRUE(waitUntil([&] { return resumed; }));
    EXPECT_FALSE(value.isValid());
}

TEST_F(NavigatorTest, CoroutineHoldingItsControllerOutlivesTheRoute) {
    startShell(QStringLiteral("/login"));
    Completer<void> gate;
    bool finished = false;
    {
        auto controller = DependencyContainer::instance().find<AuthController>();
        startDetached(QStringLiteral("long work"), [controller, gate, &finished]() mutable -> QCoro::Task<void> {
            co_await gate;
            // Still a valid object: the coroutine owns a share of it.
            controller->value = 7;
            finished = controller->isClosed();
        });
    }
    navigator().replaceAll(QStringLiteral("/home"));
    settle();
    EXPECT_EQ(auth->closes, 1);
    EXPECT_EQ(auth->destroyed, 0);
    gate.complete();
    ASSERT_TRUE(waitUntil([&] { return auth->destroyed == 1; }));
    EXPECT_TRUE(finished);
}

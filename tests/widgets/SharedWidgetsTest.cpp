#include "foundation/Detached.h"
#include "models/NodeModel.h"
#include "modules/nodes/widgets/NodeCard.h"
#include "network/ErrorHandlerService.h"
#include "routes/AppPages.h"
#include "routes/Navigator.h"
#include "support/EventWait.h"
#include "support/ShellFixture.h"
#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"
#include "widgets/AppButton.h"
#include "widgets/AppDialogs.h"
#include "widgets/AppErrorDialogPresenter.h"
#include "widgets/AppLogo.h"
#include "widgets/AppTitle.h"
#include "widgets/CustomTextField.h"
#include "widgets/DialogHost.h"
#include "widgets/DraggableScaffold.h"
#include "widgets/ElidedLabel.h"
#include "widgets/ScrollingText.h"
#include "widgets/Spinner.h"
#include "widgets/TextLabels.h"

#include <QAbstractAnimation>
#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

#include <stdexcept>

// A page made of the shared widgets, as the sign-in pages use them.
class SharedWidgetsTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        AppPages::add(AppPage::route(QStringLiteral("/widgets"), {}, [this] {
            auto *body = new QWidget;
            auto *layout = new QVBoxLayout(body);
            layout->setContentsMargins(0, 60, 0, 0);
            layout->setSpacing(16);
            layout->addWidget(new AppLogo(80), 0, Qt::AlignHCenter);
            layout->addWidget(new AppTitle(QStringLiteral("欢迎回来"), QStringLiteral("登录您的账户以继续")));
            username = new CustomTextField(QStringLiteral("用户名"));
            username->setPrefixIcon(0xE497);
            username->setValidator([](const QString &text) { return text.isEmpty() ? QStringLiteral("请输入用户名") : QString(); });
            password = new CustomTextField(QStringLiteral("密码"), true);
            password->setPrefixIcon(0xE3B1);
            password->setValidator([](const QString &text) { return text.size() < 6 ? QStringLiteral("密码至少6位") : QString(); });
            auto *fields = new QVBoxLayout;
            fields->setContentsMargins(32, 0, 32, 0);
            fields->setSpacing(16);
            fields->addWidget(username);
            fields->addWidget(password);
            layout->addLayout(fields);
            button = new AppButton(QStringLiteral("登录"), [this] { ++presses; });
            layout->addWidget(button);
            layout->addStretch();
            return new DraggableScaffold(body);
        }));
    }
    void TearDown() override {
        ShellFixture::TearDown();
        AppPages::remove(QStringLiteral("/widgets"));
    }
    QWindow *window() const { return rootView()->window()->windowHandle(); }
    int drags() const {
        return static_cast<int>(host().methods(QStringLiteral("window_manager")).count(QStringLiteral("startDragging")));
    }

    CustomTextField *username = nullptr;
    CustomTextField *password = nullptr;
    AppButton *button = nullptr;
    int presses = 0;
};

TEST_F(SharedWidgetsTest, DraggingEmptySpaceMovesTheWindowOnceAndButtonsStillPress) {
    startShell(QStringLiteral("/widgets"));
    const QPoint empty(250, 880);
    QTest::mousePress(window(), Qt::LeftButton, {}, empty);
    QTest::mouseMove(window(), empty + QPoint(20, 0));
    QTest::mouseMove(window(), empty + QPoint(40, -10));
    QTest::mouseRelease(window(), Qt::LeftButton, {}, empty + QPoint(40, -10));
    ASSERT_TRUE(host().waitForCalls(QStringLiteral("window_manager"), 1));
    settle();
    EXPECT_EQ(drags(), 1);

    // From the title's text too: labels are not controls.
    const QPoint onTitle = rootView()->findChild<AppTitle *>()->mapTo(rootView(), QPoint(200, 10));
    QTest::mousePress(window(), Qt::LeftButton, {}, onTitle);
    QTest::mouseMove(window(), onTitle + QPoint(0, 30));
    QTest::mouseRelease(window(), Qt::LeftButton, {}, onTitle + QPoint(0, 30));
    ASSERT_TRUE(host().waitForCalls(QStringLiteral("window_manager"), 2));

    ASSERT_TRUE(clickButton(QStringLiteral("登录")));
    EXPECT_EQ(presses, 1);
    settle();
    EXPECT_EQ(drags(), 2);
}

TEST_F(SharedWidgetsTest, FormValidatesEveryFieldAtOnce) {
    startShell(QStringLiteral("/widgets"));
    Form form{username, password};
    EXPECT_FALSE(form.validate());
    EXPECT_EQ(username->errorText(), QStringLiteral("请输入用户名"));
    EXPECT_EQ(password->errorText(), QStringLiteral("密码至少6位"));
    saveScreenshot(rootView(), QStringLiteral("widgets_form_errors"));

    QTest::keyClicks(username->lineEdit(), QStringLiteral("me@example.com"));
    QTest::keyClicks(password->lineEdit(), QStringLiteral("secret1"));
    EXPECT_TRUE(form.validate());
    EXPECT_TRUE(username->errorText().isEmpty());
    EXPECT_EQ(password->lineEdit()->echoMode(), QLineEdit::Password);
    password->lineEdit()->setFocus();
    settle();
    saveScreenshot(rootView(), QStringLiteral("widgets_form_filled"));
}

TEST_F(SharedWidgetsTest, DarkThemePaintsTheDarkPageAndKeepsDialogTextDark) {
    setDark(true);
    startShell(QStringLiteral("/widgets"));
    EXPECT_EQ(rootView()->grab().toImage().pixelColor(250, 900), QColor(0x21, 0x21, 0x21));
    saveScreenshot(rootView(), QStringLiteral("widgets_dark"));

    startDetached(QStringLiteral("dialog"), [] { return AppDialogs::showError(QStringLiteral("无法连接到服务器"), QStringLiteral("网络连接错误")); });
    ASSERT_TRUE(waitForDialog());
    for (auto *label : topDialogCard()->findChildren<QLabel *>()) {
        if (label->property("iconCodePoint").isValid() || label->text().isEmpty())
            continue;
        label->ensurePolished();
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0, 0, 0, 0xDD)) << label->text().toStdString();
    }
    saveScreenshot(rootView(), QStringLiteral("dialog_error_over_dark_page"));
}

TEST_F(SharedWidgetsTest, TheThemeFollowsTheSystemPalette) {
    AppTheme::setSystemDarkForTests(std::nullopt);
    const QPalette original = QApplication::palette();
    startShell(QStringLiteral("/widgets"));
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
    QApplication::setPalette(dark);
    settle();
    EXPECT_TRUE(AppTheme::isDark());
    EXPECT_EQ(rootView()->grab().toImage().pixelColor(250, 900), QColor(0x21, 0x21, 0x21));
    QApplication::setPalette(original);
    settle();
    EXPECT_FALSE(AppTheme::isDark());
    EXPECT_EQ(rootView()->grab().toImage().pixelColor(250, 900), QColor(Qt::white));
}

TEST_F(SharedWidgetsTest, TheNetworkErrorTriggerOpensTheRealDialog) {
    startShell(QStringLiteral("/widgets"));
    AppErrorDialogPresenter presenter;
    ErrorHandlerService::instance().resetForTests();
    ErrorHandlerService::instance().setDialogPresenter(&presenter);
    ErrorHandlerService::instance().handleHttpError(std::runtime_error("connection refused"));
    ASSERT_TRUE(waitForDialog());
    EXPECT_TRUE(dialogShows(QStringLiteral("网络连接错误")));
    EXPECT_TRUE(dialogShows(QStringLiteral("无法连接到服务器，请检查网络连接或稍后再试")));
    EXPECT_TRUE(clickDialogButton(QStringLiteral("知道了")));
    EXPECT_EQ(openDialogs(), 0);
    ErrorHandlerService::instance().setDialogPresenter(nullptr);
}

TEST_F(SharedWidgetsTest, IconsAndTextUseTheirFonts) {
    EXPECT_EQ(QFontInfo(MaterialIcon::font(24)).family(), QStringLiteral("Material Icons"));
    EXPECT_EQ(QFontInfo(AppTheme::font(16)).family(), AppTheme::fontFamily());
    EXPECT_FALSE(MaterialIcon::glyph(0xE238).isEmpty());
    EXPECT_TRUE(MaterialIcon::glyph(0x1234).isEmpty());
}

TEST_F(SharedWidgetsTest, FocusStaysInTheTopDialogAndKeysDoNotReachThePage) {
    startShell(QStringLiteral("/widgets"));
    username->lineEdit()->setFocus();
    startDetached(QStringLiteral("dialog"), [] { return AppDialogs::showError(QStringLiteral("无法连接到服务器"), QStringLiteral("网络连接错误")); });
    ASSERT_TRUE(waitForDialog());
    QWidget *card = topDialogCard();
    EXPECT_TRUE(card == QApplication::focusWidget() || card->isAncestorOf(QApplication::focusWidget()));

    // A field of the page that asks for the focus leaves it in the card.
    username->lineEdit()->setFocus();
    settle();
    EXPECT_TRUE(card == QApplication::focusWidget() || card->isAncestorOf(QApplication::focusWidget()));
    pressKey(Qt::Key_A);
    EXPECT_TRUE(username->text().isEmpty());
    pressKey(Qt::Key_Escape);
    EXPECT_EQ(openDialogs(), 0);
}

// A spinner turns only while it is shown with animations on, and stops when hidden.
struct MotionCase {
    const char *name;
    bool animations;
    bool shown;
};

class SpinnerMotion : public ::testing::TestWithParam<MotionCase> {};

TEST_P(SpinnerMotion, TurnsOnlyWhileShownWithAnimationsOn) {
    const MotionCase c = GetParam();
    const bool animationsBefore = AppTheme::animationsEnabled();
    AppTheme::setAnimationsEnabled(c.animations);
    QWidget page;
    auto *spinner = new Spinner(36, 4, {}, &page);
    auto turning = [spinner] {
        const auto *animation = spinner->findChild<QAbstractAnimation *>();
        return animation && animation->state() == QAbstractAnimation::Running;
    };
    if (c.shown)
        page.show();
    EXPECT_EQ(turning(), c.animations && c.shown);
    page.hide();
    EXPECT_FALSE(turning());
    page.show();
    EXPECT_EQ(turning(), c.animations);
    AppTheme::setAnimationsEnabled(animationsBefore);
}

INSTANTIATE_TEST_SUITE_P(States, SpinnerMotion,
                         ::testing::Values(MotionCase{"ShownAnimated", true, true}, MotionCase{"HiddenAnimated", true, false},
                                           MotionCase{"ShownStill", false, true}),
                         [](const ::testing::TestParamInfo<MotionCase> &info) { return std::string(info.param.name); });

void PrintTo(const QRect &rect, std::ostream *out) {
    *out << "QRect(" << rect.x() << ", " << rect.y() << ", " << rect.width() << ", " << rect.height() << ")";
}

// The sizes the shared widgets keep wherever they are used: each row builds one as a page or a
// dialog does and measures it (a rectangle: its place where that matters, else its size).
TEST_F(SharedWidgetsTest, SizesOfTheSharedWidgets) {
    startShell();
    // A column as wide as the window, as the sign-in pages lay their widgets out.
    const auto inColumn = [this](QWidget *widget) {
        auto *column = new QWidget(rootView());
        column->setGeometry(0, 0, kWidth, kHeight);
        auto *layout = new QVBoxLayout(column);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(widget);
        layout->addStretch();
        column->show();
        settle();
        return column;
    };
    const auto sizeOf = [](const QWidget *widget) { return QRect(QPoint(), widget->size()); };
    struct Row {
        const char *name;
        std::function<QRect()> measure;
        QRect expected;
    };
    const std::vector<Row> rows = {
        {"button of a given width", [&] {
             auto *button = new AppButton(QStringLiteral("确定"), {}, AppTheme::colors().primary, Qt::white, 120);
             inColumn(button);
             return sizeOf(button->button());
         }, QRect(0, 0, 120, 50)},
        {"button narrower than its minimum", [&] {
             auto *button = new AppButton(QStringLiteral("好"), {}, AppTheme::colors().primary, Qt::white, 60);
             inColumn(button);
             return sizeOf(button->button());
         }, QRect(0, 0, 100, 50)},
        {"stretching button, 32 from each side", [&] {
             auto *button = new AppButton(QStringLiteral("登录"));
             QWidget *column = inColumn(button);
             return QRect(button->button()->mapTo(column, QPoint()), button->button()->size());
         }, QRect(32, 0, kWidth - 64, 50)},
        {"logo", [&] {
             auto *logo = new AppLogo(80);
             inColumn(logo);
             return sizeOf(logo);
         }, QRect(0, 0, 80, 80)},
        {"title over subtitle, 16 apart", [&] {
             auto *title = new AppTitle(QStringLiteral("欢迎回来"), QStringLiteral("登录您的账户以继续"));
             inColumn(title);
             const int gap = title->subtitleLabel()->geometry().top() - title->titleLabel()->geometry().bottom() - 1;
             return QRect(0, 0, title->titleLabel()->font().pixelSize(), gap);
         }, QRect(0, 0, 28, 16)},
        {"error dialog card: 420 wide, centred in the window", [&] {
             AppDialogs::showError(QStringLiteral("无法连接到服务器"), QStringLiteral("网络连接错误"));
             settle();
             const QRect card = topDialogCard()->geometry();
             return QRect(card.left(), 0, card.width(), 0);
         }, QRect(40, 0, 420, 0)},
        {"error dialog button: 120 wide, centred in the card", [&] {
             QWidget *card = topDialogCard();
             QAbstractButton *confirm = findButton(QStringLiteral("确定"));
             const QRect inCard(confirm->mapTo(card, QPoint()), confirm->size());
             dialogHost().closeAll();
             return QRect(inCard.left() + inCard.width() / 2 - card->width() / 2, 0, inCard.width(), inCard.height());
         }, QRect(0, 0, 120, 50)},
        {"error dialog content 20 inside the card", [&] {
             AppDialogs::showError(QStringLiteral("无法连接到服务器"), QStringLiteral("网络连接错误"));
             settle();
             QWidget *card = topDialogCard();
             const QRect content = card->layout()->itemAt(0)->geometry();
             dialogHost().closeAll();
             return QRect(content.left(), content.top(), card->width() - content.right() - 1, card->height() - content.bottom() - 1);
         }, QRect(20, 20, 20, 20)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.measure(), row.expected);
    }
    settle();
}

// The labels that carry texts of the service, the core, a node or a file show markup as the
// characters it is made of.
TEST_F(SharedWidgetsTest, LabelsOfOutsideTextsShowMarkupAsWritten) {
    const QString markup = QStringLiteral(R"(<h1 style="color:red">标题</h1><a href="https://other.example">链接</a>)");
    NodeModel node;
    node.name = markup;
    node.type = QStringLiteral("<b>ss</b>");
    node.leables = markup;
    QWidget parent;
    NodeCard card(node);
    const std::vector<std::pair<const char *, QLabel *>> labels{
        {"wrapped", TextLabels::wrapped(markup, 16, QFont::Normal, &parent)},
        {"coloured", TextLabels::coloured(markup, 16, QFont::Normal, Qt::black, &parent)},
        {"path", TextLabels::path(markup, 14, &parent)},
        {"scrolling", (new ScrollingText(markup, 16, &parent))->label()},
        {"elided", new ElidedLabel(markup, &parent)},
    };
    for (const auto &[name, label] : labels) {
        ASSERT_NE(label, nullptr) << name;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
    }
    // A node card paints its texts, which draws them as written: it has no label that could read
    // them as markup, and it is named by the name as written.
    EXPECT_TRUE(card.findChildren<QLabel *>().isEmpty());
    EXPECT_EQ(card.accessibleName(), markup);
}

/*
 * Drives the shell's snackbar host through a started shell fixture whose clock the tests advance
 * by hand. The tests check that queued snackbars show one at a time in call order, each for its
 * own duration, that the default card stays light over a black page, and that title and message
 * text appear exactly as written. Each test queues through the static SnackbarHost::show and calls
 * settle() before it inspects the host or the recorded snackbars(), saving screenshots along the
 * way.
 */
#include "support/ShellFixture.h"
#include "widgets/SnackbarHost.h"

#include <QLabel>

#include <gtest/gtest.h>

class SnackbarHostTest : public ShellFixture {
protected:
    // The base set-up runs before startShell(), so every test begins with the shell already
    // started and app() ready to use.
    void SetUp() override {
        ShellFixture::SetUp();
        startShell();
    }
    QString showingTitle() const {
        // Returns an empty string when nothing is showing, so a title comparison fails cleanly
        // instead of dereferencing a null entry.
        const auto showing = app().snackbarHost().showing();
        return showing ? showing->title : QString();
    }
};

TEST_F(SnackbarHostTest, OneAtATimeInOrderEachForItsDuration) {
    SnackbarHost::show(QStringLiteral("成功"), QStringLiteral("设置已保存"));
    SnackbarHost::show(QStringLiteral("错误"), QStringLiteral("代理启动失败"), SnackbarOptions::failure(5000));
    SnackbarHost::show(QStringLiteral("提示"), QStringLiteral("正在停止"), SnackbarOptions::warning(1000));
    settle();
    EXPECT_EQ(showingTitle(), QStringLiteral("成功"));
    saveScreenshot(rootView(), QStringLiteral("snackbar_default"));

    // The first snackbar has no options. The 2999 then 1 ms steps pin its duration at 3000 ms: it
    // still shows at 2999 and is replaced at exactly 3000.
    clock().advance(2999);
    EXPECT_EQ(showingTitle(), QStringLiteral("成功"));
    clock().advance(1);
    EXPECT_EQ(showingTitle(), QStringLiteral("错误"));
    auto *title = app().snackbarHost().findChild<QLabel *>(QStringLiteral("snackbarTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->isVisible());
    saveScreenshot(rootView(), QStringLiteral("snackbar_failure"));

    // failure(5000) switches over at exactly 5000 ms in the same way. warning(1000) then ends
    // after 1000 ms with nothing left queued, so the host has nothing showing and hides itself.
    clock().advance(4999);
    EXPECT_EQ(showingTitle(), QStringLiteral("错误"));
    clock().advance(1);
    EXPECT_EQ(showingTitle(), QStringLiteral("提示"));
    clock().advance(1000);
    EXPECT_FALSE(app().snackbarHost().showing());
    EXPECT_FALSE(app().snackbarHost().isVisible());
    // snackbars() keeps all three in call order, so index 1 is the failure snackbar, whose options
    // carry the red background and white text.
    ASSERT_EQ(snackbars().size(), 3u);
    EXPECT_EQ(snackbars()[1].options.backgroundColor, QColor(0xF4, 0x43, 0x36));
    EXPECT_EQ(snackbars()[1].options.colorText, QColor(Qt::white));
}

// The default card is translucent; over a page of dark text it must still read.
TEST_F(SnackbarHostTest, TheDefaultCardReadsOverADarkPage) {
    SnackbarHost &host = app().snackbarHost();
    auto *page = new QWidget(host.parentWidget());
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, Qt::black);
    page->setPalette(palette);
    page->setGeometry(host.parentWidget()->rect());
    page->show();
    page->stackUnder(&host);
    SnackbarHost::show(QStringLiteral("系统代理"), QStringLiteral("系统代理已启用"));
    settle();
    QWidget *card = host.card();
    ASSERT_NE(card, nullptr);
    const QImage shot = rootView()->grab().toImage();
    saveScreenshot(rootView(), QStringLiteral("snackbar_over_dark_page"));
    // A point of the card's padding, left of the text: the black page may only shade it.
    const QPoint inPadding = card->mapTo(rootView(), QPoint(8, card->height() / 2));
    // pixelColor works in device pixels, so the widget-space point is scaled by the image's ratio:
    // (8, 20) becomes (16, 40) at ratio 2.
    const QColor seen = shot.pixelColor(inPadding * shot.devicePixelRatio());
    EXPECT_GT(qGray(seen.rgb()), 180) << seen.name().toStdString();
    page->deleteLater();
}


// Failure snackbars carry the core's and the service's words: markup shows as written.
TEST_F(SnackbarHostTest, MarkupShowsAsWritten) {
    const QString title = QStringLiteral("<b>错误</b>");
    const QString message = QStringLiteral(R"(<h1 style="color:red">启动失败</h1>)");
    SnackbarHost::show(title, message, SnackbarOptions::failure(5000));
    settle();
    auto *titleLabel = app().snackbarHost().findChild<QLabel *>(QStringLiteral("snackbarTitle"));
    auto *messageLabel = app().snackbarHost().findChild<QLabel *>(QStringLiteral("snackbarMessage"));
    ASSERT_NE(titleLabel, nullptr);
    ASSERT_NE(messageLabel, nullptr);
    EXPECT_EQ(titleLabel->text(), title);
    EXPECT_EQ(messageLabel->text(), message);
    // Plain-text format is what keeps the tags on screen as literal characters instead of being
    // rendered as bold or a heading.
    EXPECT_EQ(titleLabel->textFormat(), Qt::PlainText);
    EXPECT_EQ(messageLabel->textFormat(), Qt::PlainText);
    saveScreenshot(rootView(), QStringLiteral("snackbar_markup"));
}

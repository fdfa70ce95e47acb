#include "runner/MainWindow.h"

#include "embedding/ViewController.h"
#include "runner/GeneratedPluginRegistrant.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace {

const QString kAppStandin = QStringLiteral(RUVENA_BINARY_DIR "/tools/app-standin/libAppStandin.so");

TEST(MainWindowTest, HoldsTheAppsViewOnWhiteAndIsOnlyHiddenByClosing) {
    MainWindow window;
    embed::ViewController controller(kAppStandin, &window);
    ASSERT_TRUE(controller.isRunning()) << controller.errorString().toStdString();
    window.setContent(controller.view());
    registerGeneratedPlugins(controller);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.size(), QSize(500, 920));

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(controller.view()->geometry(), window.rect());
    EXPECT_NE(controller.view()->findChild<QLabel *>(QStringLiteral("appStandinLabel")), nullptr);

    const QImage shot = window.grab().toImage();
    QDir().mkpath(QStringLiteral(RUVENA_BINARY_DIR "/screenshots"));
    shot.save(QStringLiteral(RUVENA_BINARY_DIR "/screenshots/host-window.png"));
    EXPECT_EQ(shot.pixelColor(shot.width() - 2, shot.height() - 2), QColor(Qt::white));

    int closed = 0;
    QObject::connect(&window, &MainWindow::closed, [&] { ++closed; });
    EXPECT_TRUE(window.close());
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(window.isVisible());
    window.show();
    EXPECT_TRUE(window.isVisible());
}

} // namespace

// A TUN switch that ends before root installs the core (a core folder reached through a link in
// the data folder, a shipped core that is not the app's own) says why in its snackbar on the page
// as the user sees it: the whole reason readable in the window, nothing more than the reason, and
// the switch still off.

#include "engine/process/CoreRootInstall.h"
#include "engine/process/ShippedCore.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "foundation/PathManager.h"
#include "modules/dashboard/views/DashboardView.h"
#include "modules/dashboard/widgets/ProxyControlPanel.h"
#include "settings/PasswordManager.h"
#include "support/DashboardFixture.h"
#include "support/EventWait.h"
#include "support/QtPrinters.h"
#include "support/Screenshot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

class TunSwitchRefusedSnackbarTest : public DashboardFixture {
protected:
    DashboardView *page() const { return qobject_cast<DashboardView *>(_dashboardPage.data()); }
    static bool queueIdle() { return ServiceTaskManager::getInstance().getRunningTasks().empty(); }

    // The page on screen over a running proxy, the administrator password remembered: the switch
    // asks nobody and goes straight to root's step.
    void runWithThePageShown() {
        ASSERT_TRUE(waitForTask(PasswordManager::getInstance().savePassword(kSudoPassword)));
        showDashboardPage();
        ASSERT_NO_FATAL_FAILURE(startRunning(true));
        ASSERT_TRUE(driveUntil([&] { return dashboard->systemProxyEnabled() && queueIdle(); })) << dump().toStdString();
    }

    // The user's click on the TUN switch, to the end of its task and its snackbar on screen.
    void clickTunUntilShown(const QString &message) {
        PanelSwitch *tun = page()->controlPanel()->tunSwitch();
        page()->contentArea()->ensureWidgetVisible(tun);
        settle();
        ASSERT_FALSE(tun->shownOn());
        SnackbarHost::clearHistory();
        QTest::mouseClick(tun, Qt::LeftButton, {}, tun->rect().center());
        ASSERT_TRUE(driveUntil([&] { return logged(QStringLiteral("TUN切换完成")) && queueIdle(); }, 3000, 30000))
            << dump().toStdString();
        const auto shown = snackbarsTitled(QStringLiteral("TUN模式"));
        ASSERT_EQ(shown.size(), 1u) << dump().toStdString();
        EXPECT_EQ(shown[0].message, message);
        EXPECT_EQ(shown[0].options.backgroundColor, QColor(0xF4, 0x43, 0x36));
        ASSERT_TRUE(untilSnackbarShows(message)) << dump().toStdString();
    }

    // Every line of the label fits in the room it has: nothing cut at its right or bottom edge.
    static void expectReadableWhole(const QLabel *label) {
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(label->isVisible());
        const QRect room = label->contentsRect();
        const int flags = int(label->alignment()) | (label->wordWrap() ? int(Qt::TextWordWrap) : 0);
        const QRect needed =
            QFontMetrics(label->font()).boundingRect(QRect(0, 0, room.width(), 100000), flags, label->text());
        EXPECT_LE(needed.width(), room.width()) << label->text().toStdString();
        EXPECT_LE(needed.height(), room.height()) << label->text().toStdString();
    }

    // The snackbar with this message as the user sees it, and the switch off under it.
    void expectShownWhole(const QString &message) {
        SnackbarHost *host = SnackbarHost::current();
        ASSERT_NE(host, nullptr);
        QWidget *card = host->card();
        ASSERT_NE(card, nullptr);
        const QRect onScreen(card->mapTo(_root.get(), QPoint(0, 0)), card->size());
        EXPECT_TRUE(_root->rect().contains(onScreen)) << "the card lies within the 500-px window";
        const auto *text = card->findChild<QLabel *>(QStringLiteral("snackbarMessage"));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->text(), message);
        expectReadableWhole(text);
        expectReadableWhole(card->findChild<QLabel *>(QStringLiteral("snackbarTitle")));
        EXPECT_TRUE(card->geometry().contains(text->geometry().translated(card->pos())));
        // The reason and nothing else: no folder of the user's, no password.
        EXPECT_FALSE(message.contains(QLatin1Char('/'))) << message.toStdString();
        EXPECT_FALSE(message.contains(kSudoPassword));

        EXPECT_TRUE(dashboard->isProxyRunning()) << "the core runs on without TUN";
        EXPECT_FALSE(dashboard->tunModeEnabled());
        EXPECT_FALSE(page()->controlPanel()->tunSwitch()->shownOn());
        EXPECT_TRUE(logged(QStringLiteral("TUN模式切换失败，保持原有UI状态"))) << dump().toStdString();
    }
};

// The core's folder in the data folder is a link to the folder moved aside: the core still runs
// from there, but root refuses to install it set-uid through the link.
TEST_F(TunSwitchRefusedSnackbarTest, ALinkedCoreFolderIsNamedWholeAndTheSwitchStaysOff) {
    const QString coreDir = QFileInfo(PathManager::getInstance().getClashCorePath()).absolutePath();
    const QString away = coreDir + QStringLiteral(".away");
    ASSERT_EQ(::rename(QFile::encodeName(coreDir).constData(), QFile::encodeName(away).constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(away).constData(), QFile::encodeName(coreDir).constData()), 0);
    ASSERT_FALSE(CoreRootInstall::folderAsExpected(PathManager::getInstance().getClashCorePath()));
    ASSERT_NO_FATAL_FAILURE(runWithThePageShown());

    const QString message = QStringLiteral("启用 TUN 模式失败: ") + CoreRootInstall::kUnexpectedFolderMessage;
    ASSERT_NO_FATAL_FAILURE(clickTunUntilShown(message));
    EXPECT_FALSE(tools->callsOf(QStringLiteral("sudo")).empty()) << "root was asked and refused";
    saveScreenshot(_root.get(), QStringLiteral("dashboard_tun_refused_linked_core_folder"));
    expectShownWhole(message);
}

// The core the app ships is not the one it was built with: the switch ends before sudo is asked.
TEST_F(TunSwitchRefusedSnackbarTest, AModifiedShippedCoreIsNamedWholeAndTheSwitchStaysOff) {
    ASSERT_NO_FATAL_FAILURE(runWithThePageShown());
    ASSERT_NO_FATAL_FAILURE(plantModifiedShippedCore());

    const QString message = QStringLiteral("启用 TUN 模式失败: ") + ShippedCore::kModifiedMessage;
    ASSERT_NO_FATAL_FAILURE(clickTunUntilShown(message));
    EXPECT_TRUE(tools->callsOf(QStringLiteral("sudo")).empty());
    saveScreenshot(_root.get(), QStringLiteral("dashboard_tun_refused_modified_core"));
    expectShownWhole(message);
}

} // namespace

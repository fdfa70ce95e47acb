#include "engine/manager/ClashManager.h"
#include "engine/process/CoreRootInstall.h"
#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "settings/PasswordManager.h"
#include "support/CoreRootInstallFixture.h"
#include "support/EventWait.h"
#include "support/QtPrinters.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

// A symbolic link the user's processes plant in the data folder before root's step, at the data
// folder itself or at the core's folder, leads root nowhere: the way to the home is all that is
// resolved, so root's own check finds the folder it entered is not the one named and refuses it.
// Whatever the link names (another account's private folder, a sticky folder like /private/tmp,
// a folder of root's) keeps its owner, mode and contents, whether the TUN switch, the update at
// start-up or an automatic restart with TUN on and a remembered password runs the step.
namespace {

enum class Step { grant, update, restart };
enum class Victim { anotherAccountsPrivateFolder, stickyFolder, rootsFolder };

struct PlantedFolder {
    const char *name;
    Step step;
    bool atData; // the link replaces the data folder, else the core's folder in it
    Victim victim;
    friend void PrintTo(const PlantedFolder &c, std::ostream *os) { *os << c.name; }
};

class CoreRootPlantedFolderTest : public CoreRootInstallFixture, public ::testing::WithParamInterface<PlantedFolder> {
protected:
    static constexpr uid_t kAnotherAccount = 65533;

    void TearDown() override {
        if (GetParam().step == Step::restart) {
            waitForTask(ClashService::getInstance().shutdown());
            ClashService::resetForTests();
            ClashManager::getInstance().resetForTests();
        }
        CoreRootInstallFixture::TearDown();
    }

    // A folder and a "core" folder in it, both of the victim's kind, each holding a file.
    QString victimFolder(Victim victim) {
        const QString outer = QDir(rootDir()).filePath(QStringLiteral("victim"));
        const QString inner = QDir(outer).filePath(QStringLiteral("core"));
        EXPECT_TRUE(QDir().mkpath(inner));
        for (const QString &dir : {outer, inner}) {
            const QString file = QDir(dir).filePath(victim == Victim::rootsFolder ? QStringLiteral("libclash-helper")
                                                                                  : QStringLiteral("private"));
            {
                QFile out(file);
                EXPECT_TRUE(out.open(QIODevice::WriteOnly));
                out.write(victim == Victim::rootsFolder ? kOlderCore : QByteArray("nobody else's"));
            }
            const QByteArray d = QFile::encodeName(dir);
            const QByteArray f = QFile::encodeName(file);
            switch (victim) {
            case Victim::anotherAccountsPrivateFolder:
                EXPECT_EQ(::chown(f.constData(), kAnotherAccount, kAnotherAccount), 0);
                EXPECT_EQ(::chmod(f.constData(), 0600), 0);
                EXPECT_EQ(::chown(d.constData(), kAnotherAccount, kAnotherAccount), 0);
                EXPECT_EQ(::chmod(d.constData(), 0700), 0);
                break;
            case Victim::stickyFolder:
                EXPECT_EQ(::chown(f.constData(), kAnotherAccount, kAnotherAccount), 0);
                EXPECT_EQ(::chmod(f.constData(), 0644), 0);
                EXPECT_EQ(::chmod(d.constData(), 01777), 0);
                break;
            case Victim::rootsFolder:
                // A folder of root's closed to others, with a set-uid program of root's in it.
                MacStandins::ask(QStringLiteral("chown"), {QStringLiteral("root:admin"), file});
                EXPECT_EQ(::chmod(f.constData(), 06755), 0);
                MacStandins::ask(QStringLiteral("chown"), {QStringLiteral("root:admin"), dir});
                EXPECT_EQ(::chmod(d.constData(), 0750), 0);
                break;
            }
        }
        return outer;
    }

    // Owner, mode and contents of the folder and of everything in it.
    static QStringList snapshot(const QString &folder) {
        QStringList lines{QStringLiteral(". ") + statOf(folder)};
        QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QString line = QDir(folder).relativeFilePath(path) + QLatin1Char(' ') + statOf(path);
            if (QFileInfo(path).isFile())
                line += QLatin1Char(' ') +
                        QString::fromLatin1(QCryptographicHash::hash(bytesOf(path), QCryptographicHash::Sha256).toHex());
            lines << line;
        }
        lines.sort();
        return lines;
    }

    // The user moves the folder aside and leaves a link to target in its place.
    static void plantLink(const QString &folder, const QString &target) {
        ASSERT_EQ(::rename(QFile::encodeName(folder).constData(), QFile::encodeName(folder + QStringLiteral(".away")).constData()), 0);
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(folder).constData()), 0);
        ASSERT_EQ(::lchown(QFile::encodeName(folder).constData(), kUser, kUser), 0);
    }

    bool restartWithTun() {
        auto &manager = ClashManager::getInstance();
        manager.resetForTests();
        auto &timings = manager.timings();
        timings.tunStopPauseMs = 10;
        timings.tunStartPauseMs = 10;
        timings.tunRetryUnitMs = 10;
        // The password the user let the client remember: nobody is asked for it.
        EXPECT_TRUE(waitForTask(PasswordManager::getInstance().savePassword(kPassword)));
        return waitForTask(manager.restartClash(true));
    }
};

TEST_P(CoreRootPlantedFolderTest, NothingTheLinkNamesChanges) {
    const PlantedFolder &c = GetParam();
    if (c.step == Step::update)
        ASSERT_NO_FATAL_FAILURE(installOlderTunReadyCore());
    const QString victim = victimFolder(c.victim);
    const QStringList before = snapshot(victim);
    if (c.atData) {
        ASSERT_NO_FATAL_FAILURE(plantLink(baseDir(), victim));
    } else {
        ASSERT_NO_FATAL_FAILURE(plantLink(coreDir, QDir(victim).filePath(QStringLiteral("core"))));
    }

    bool done = false;
    switch (c.step) {
    case Step::grant:
        done = grant();
        break;
    case Step::update:
        done = update();
        break;
    case Step::restart:
        done = restartWithTun();
        EXPECT_EQ(ClashManager::getInstance().lastError(), CoreRootInstall::kUnexpectedFolderMessage);
        break;
    }

    EXPECT_FALSE(done);
    EXPECT_EQ(snapshot(victim), before);
    EXPECT_FALSE(standins->callsOf(QStringLiteral("sudo")).empty()) << "root was asked and refused";
    EXPECT_FALSE(logs().filter(CoreRootInstall::kUnexpectedFolderMessage).isEmpty())
        << logs().join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Links, CoreRootPlantedFolderTest,
    ::testing::Values(
        PlantedFolder{"GrantAtTheCoreFolderToAnotherAccounts", Step::grant, false, Victim::anotherAccountsPrivateFolder},
        PlantedFolder{"GrantAtTheCoreFolderToASticky", Step::grant, false, Victim::stickyFolder},
        PlantedFolder{"GrantAtTheCoreFolderToRoots", Step::grant, false, Victim::rootsFolder},
        PlantedFolder{"GrantAtTheDataFolderToAnotherAccounts", Step::grant, true, Victim::anotherAccountsPrivateFolder},
        PlantedFolder{"GrantAtTheDataFolderToASticky", Step::grant, true, Victim::stickyFolder},
        PlantedFolder{"GrantAtTheDataFolderToRoots", Step::grant, true, Victim::rootsFolder},
        // The update at start-up runs root's step only for a core or folder that root's step took.
        PlantedFolder{"UpdateAtTheCoreFolderToRoots", Step::update, false, Victim::rootsFolder},
        PlantedFolder{"UpdateAtTheDataFolderToRoots", Step::update, true, Victim::rootsFolder},
        PlantedFolder{"RestartAtTheCoreFolderToAnotherAccounts", Step::restart, false,
                      Victim::anotherAccountsPrivateFolder},
        PlantedFolder{"RestartAtTheCoreFolderToASticky", Step::restart, false, Victim::stickyFolder},
        PlantedFolder{"RestartAtTheDataFolderToASticky", Step::restart, true, Victim::stickyFolder},
        PlantedFolder{"RestartAtTheDataFolderToRoots", Step::restart, true, Victim::rootsFolder}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

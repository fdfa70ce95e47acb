#include "engine/process/CoreRootInstall.h"
#include "engine/process/HelperManager.h"
#include "engine/process/ShippedCore.h"
#include "foundation/PathManager.h"
#include "foundation/SystemTools.h"
#include "support/CoreRootInstallFixture.h"
#include "support/EventWait.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

// What root makes root's and set-uid is the core as the app ships it, whatever another process of
// the user plants at the core path or at the shipped core beforehand or swaps in while root works.
namespace {

using CoreRootInstallTest = CoreRootInstallFixture;

TEST_F(CoreRootInstallTest, AFilePlantedAtTheCorePathBeforeTunOnIsReplacedNotMadeRoots) {
    // The client's own uid, so the client's own checks before sudo let it pass.
    userFile(corePath, "#!/bin/sh\necho planted\n");
    ASSERT_EQ(::chown(QFile::encodeName(corePath).constData(), ::geteuid(), ::getegid()), 0);
    const QString planted = QDir(userDir).filePath(QStringLiteral("planted"));
    ASSERT_EQ(::link(QFile::encodeName(corePath).constData(), QFile::encodeName(planted).constData()), 0);

    EXPECT_TRUE(grant());
    EXPECT_FALSE(markedByRoot(planted)) << statOf(planted).toStdString();
    EXPECT_EQ(bytesOf(planted), QByteArray("#!/bin/sh\necho planted\n"));
    expectTheShippedCoreInstalled();
}

TEST_F(CoreRootInstallTest, AFileSwappedInDuringTheUpdateNeverBecomesRoots) {
    ASSERT_NO_FATAL_FAILURE(installOlderTunReadyCore());
    const QString payload = QDir(userDir).filePath(QStringLiteral("payload"));
    userFile(payload, "#!/bin/sh\necho payload\n");
    // Every file in the core's folder, the core and whatever root stages there, becomes a copy of
    // the payload; each copy also keeps a name in the user's folder, to be looked at afterwards.
    betweenRootSteps(QStringLiteral("for f in '%1'/* '%1'/.[!.]*; do\n"
                                    "  [ -f \"$f\" ] && [ ! -L \"$f\" ] && [ \"$f\" != '%1/.swap' ] || continue\n"
                                    "  copy=$(mktemp '%3/planted.XXXXXX') && cp '%2' \"$copy\" && chmod 755 \"$copy\" &&\n"
                                    "    ln -f \"$copy\" '%1/.swap' 2>/dev/null && mv -fT '%1/.swap' \"$f\" 2>/dev/null\n"
                                    "done\n"
                                    "rm -f '%1/.swap' 2>/dev/null\n")
                         .arg(coreDir, payload, userDir));

    EXPECT_TRUE(update());
    const QStringList copies = QDir(userDir).entryList({QStringLiteral("planted.*")}, QDir::Files);
    EXPECT_FALSE(copies.isEmpty()) << "the user got in before root closed the folder";
    for (const QString &copy : copies) {
        const QString path = QDir(userDir).filePath(copy);
        EXPECT_FALSE(markedByRoot(path)) << path.toStdString() << ": " << statOf(path).toStdString();
        EXPECT_EQ(bytesOf(path), QByteArray("#!/bin/sh\necho payload\n"));
    }
    expectTheShippedCoreInstalled();
}

// A symbolic link at every name root writes to: in the core's folder (the core, whatever root
// stages there), or in place of the folder itself. Nothing the links lead to may become root's or
// set-id, by the TUN grant or by the update at start-up.
struct PlantedLinks {
    const char *name;
    bool update;
    bool folder;     // the folder itself is replaced, else every name in it
    bool toAFolder;  // the links in the folder lead to a folder, else to a file
    friend void PrintTo(const PlantedLinks &c, std::ostream *os) { *os << c.name; }
};

class CoreRootInstallLinkTest : public CoreRootInstallTest, public ::testing::WithParamInterface<PlantedLinks> {};

TEST_P(CoreRootInstallLinkTest, NothingTheyLeadToBecomesRoots) {
    const PlantedLinks &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(placeCore(c.update));
    const QString victim = QDir(userDir).filePath(QStringLiteral("victim"));
    userFile(victim, "victim");
    const QString victimDir = QDir(userDir).filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(victimDir));
    ASSERT_EQ(::chown(QFile::encodeName(victimDir).constData(), kUser, kUser), 0);
    const QString victimInDir = QDir(victimDir).filePath(QStringLiteral("libclash-helper"));
    userFile(victimInDir, "victim in the folder");
    if (c.folder) {
        ASSERT_EQ(::chmod(QFile::encodeName(baseDir()).constData(), 0777), 0);
        betweenRootSteps(QStringLiteral("if [ -d '%1' ] && [ ! -L '%1' ]; then\n"
                                        "  mv -T '%1' '%1.away' && ln -s '%2' '%1'\n"
                                        "fi\n")
                             .arg(coreDir, victimDir));
    } else {
        betweenRootSteps(QStringLiteral("for f in '%1/libclash-helper' '%1'/* '%1'/.[!.]*; do\n"
                                        "  [ -e \"$f\" ] || [ -L \"$f\" ] || [ \"$f\" = '%1/libclash-helper' ] || continue\n"
                                        "  [ -d \"$f\" ] && [ ! -L \"$f\" ] && continue\n"
                                        "  [ \"$f\" = '%1/.link' ] && continue\n"
                                        "  ln -sfn '%2' '%1/.link' 2>/dev/null && mv -fT '%1/.link' \"$f\" 2>/dev/null\n"
                                        "done\n"
                                        "rm -f '%1/.link' 2>/dev/null\n")
                             .arg(coreDir, c.toAFolder ? victimDir : victim));
    }

    const bool installed = c.update ? update() : grant();

    for (const QString &path : {victim, victimDir, victimInDir})
        EXPECT_FALSE(markedByRoot(path)) << path.toStdString() << ": " << statOf(path).toStdString();
    EXPECT_EQ(bytesOf(victim), QByteArray("victim"));
    EXPECT_EQ(bytesOf(victimInDir), QByteArray("victim in the folder"));
    EXPECT_EQ(QDir(victimDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("libclash-helper")});
    if (c.folder) {
        EXPECT_FALSE(installed) << "root does not work in a folder other than the one named";
    } else {
        EXPECT_TRUE(installed);
        expectTheShippedCoreInstalled();
    }
}

INSTANTIATE_TEST_SUITE_P(Names, CoreRootInstallLinkTest,
                         ::testing::Values(PlantedLinks{"GrantInTheFolder", false, false, false},
                                           PlantedLinks{"GrantInTheFolderToAFolder", false, false, true},
                                           PlantedLinks{"GrantForTheFolder", false, true, false},
                                           PlantedLinks{"UpdateInTheFolder", true, false, false},
                                           PlantedLinks{"UpdateInTheFolderToAFolder", true, false, true},
                                           PlantedLinks{"UpdateForTheFolder", true, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The update of a TUN-ready core and the TUN grant run the same root step and leave the same core.
TEST_F(CoreRootInstallTest, TheUpdateAndTheGrantEndAlike) {
    ASSERT_TRUE(waitForTask(HelperManager::getInstance().copyHelperFromAssets(coreDir)));
    ASSERT_TRUE(grant());
    expectTheShippedCoreInstalled();
    const QString afterGrant = statOf(corePath) + QLatin1Char('|') + statOf(coreDir);
    // The app is updated: the core in place is now an older one.
    QFile older(corePath);
    ASSERT_TRUE(older.open(QIODevice::WriteOnly | QIODevice::Truncate));
    older.write(kOlderCore);
    older.close();

    ASSERT_TRUE(update());
    expectTheShippedCoreInstalled();
    EXPECT_EQ(statOf(corePath) + QLatin1Char('|') + statOf(coreDir), afterGrant);

    // The update checks the password first (a "-v" run); the root steps themselves are identical.
    auto sudo = standins->callsOf(QStringLiteral("sudo"));
    std::erase_if(sudo, [](const auto &call) { return call.arguments.endsWith(QStringLiteral("-v")); });
    ASSERT_EQ(sudo.size(), 2u);
    const QStringList step = QStringList{QStringLiteral("-k"), QStringLiteral("-S"), SystemTools::instance().sh} +
                             CoreRootInstall::shellArguments(
                                 PathManager::getInstance().assetPath(QStringLiteral("assets/help/libclash-helper")),
                                 corePath);
    EXPECT_EQ(sudo[0].arguments, step);
    EXPECT_EQ(sudo[1].arguments, step);
    for (const auto &call : sudo)
        EXPECT_EQ(call.input, (kPassword + QLatin1Char('\n')).toUtf8());
}

// The shipped core replaced by the user while root works, or made a link to a file only root may
// read: root gives no rights to it, reads no link, and leaves no copy behind; the core in place
// stays as it was. The user acts after the client's own look at the shipped core.
struct AssetAttack {
    const char *name;
    bool update;
    bool atCp; // just before root copies the shipped core, else before root's first command
    bool link; // a link to a file only root may read, else other bytes
    friend void PrintTo(const AssetAttack &c, std::ostream *os) { *os << c.name; }
};

class CoreRootInstallAssetTest : public CoreRootInstallTest, public ::testing::WithParamInterface<AssetAttack> {};

TEST_P(CoreRootInstallAssetTest, GetsNoRights) {
    const AssetAttack &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(placeCore(c.update));
    const QByteArray before = bytesOf(corePath);
    const QString statBefore = statOf(corePath);
    const QString secret = rootOnlyFile(QStringLiteral("secret"), "root's secret");
    const QString payload = QDir(userDir).filePath(QStringLiteral("payload"));
    userFile(payload, "#!/bin/sh\necho payload\n");
    const QString acted = QDir(userDir).filePath(QStringLiteral("acted"));
    const QString replace = c.link ? QStringLiteral("ln -sfn '%1' '%2.new'").arg(secret, assetPath)
                                   : QStringLiteral("cp '%1' '%2.new'").arg(payload, assetPath);
    betweenRootSteps(QStringLiteral("case \"$MACOS_STANDIN_SUDO_NEXT\" in\n"
                                    "%1) ;;\n"
                                    "*) exit 0 ;;\n"
                                    "esac\n"
                                    "[ -e '%2' ] && exit 0\n"
                                    ": > '%2'\n"
                                    "%3 && mv -fT '%4.new' '%4'\n")
                         .arg(c.atCp ? QStringLiteral("*'\"$shipped\"'*'\"$staged\"'*") : QStringLiteral("''"), acted,
                              replace, assetPath));

    EXPECT_FALSE(c.update ? update() : grant());
    EXPECT_TRUE(QFileInfo::exists(acted)) << "the user never got to act";
    EXPECT_EQ(bytesOf(corePath), before);
    EXPECT_EQ(statOf(corePath), statBefore);
    EXPECT_EQ(coreFolderEntries(), QStringList{QStringLiteral("libclash-helper")});
    for (const QString &path : {payload, secret, assetPath})
        EXPECT_FALSE(markedByRoot(path)) << path.toStdString() << ": " << statOf(path).toStdString();
    EXPECT_EQ(unixMode(secret), 0600);
    if (c.link && !c.atCp)
        EXPECT_TRUE(standins->callsOf(QStringLiteral("shasum")).empty()) << "root read what the link leads to";
    EXPECT_FALSE(logs().filter(ShippedCore::kModifiedMessage).isEmpty()) << logs().join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Attacks, CoreRootInstallAssetTest,
                         ::testing::Values(AssetAttack{"GrantReplaced", false, false, false},
                                           AssetAttack{"GrantLinked", false, false, true},
                                           AssetAttack{"GrantSwappedAtCp", false, true, false},
                                           AssetAttack{"GrantLinkedAtCp", false, true, true},
                                           AssetAttack{"UpdateReplaced", true, false, false},
                                           AssetAttack{"UpdateLinked", true, false, true},
                                           AssetAttack{"UpdateSwappedAtCp", true, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// An older core stays set-uid under any other name its file has: a hard link the user kept to it
// (macOS lets a user link a file it does not own) is disarmed when the update replaces it.
TEST_F(CoreRootInstallTest, AHardLinkTheUserKeptToTheOlderCoreIsDisarmed) {
    ASSERT_NO_FATAL_FAILURE(installOlderTunReadyCore());
    const QString kept = QDir(userDir).filePath(QStringLiteral("kept"));
    ASSERT_EQ(::link(QFile::encodeName(corePath).constData(), QFile::encodeName(kept).constData()), 0);

    EXPECT_TRUE(update());
    expectTheShippedCoreInstalled();
    EXPECT_EQ(bytesOf(kept), kOlderCore);
    EXPECT_EQ(unixMode(kept) & 06000, 0) << statOf(kept).toStdString();
}

// Disarming the core it replaces takes the set-id bits and nothing else: a file the user linked at
// the core name before root took the folder (here one only root may read) is never opened up.
TEST_F(CoreRootInstallTest, AFileLinkedAtTheCoreNameKeepsItsMode) {
    ASSERT_TRUE(waitForTask(HelperManager::getInstance().copyHelperFromAssets(coreDir)));
    ASSERT_TRUE(QFile::remove(corePath));
    const QString secret = rootOnlyFile(QStringLiteral("secret"), "root's secret");
    ASSERT_EQ(::link(QFile::encodeName(secret).constData(), QFile::encodeName(corePath).constData()), 0);

    EXPECT_TRUE(grant());
    expectTheShippedCoreInstalled();
    EXPECT_EQ(unixMode(secret), 0600);
    EXPECT_EQ(bytesOf(secret), QByteArray("root's secret"));
    EXPECT_FALSE(markedByRoot(secret)) << statOf(secret).toStdString();
}

// A set-id file that no root step installed, hard-linked by the user at the core name before root
// took the folder (macOS lets a user link a file it does not own: a third party's helper, another
// account's program), is not root's to change: it only loses the name and keeps its bits.
struct LinkedSetIdFile {
    const char *name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    friend void PrintTo(const LinkedSetIdFile &c, std::ostream *os) { *os << c.name; }
};

class CoreRootInstallSetIdTest : public CoreRootInstallTest, public ::testing::WithParamInterface<LinkedSetIdFile> {};

TEST_P(CoreRootInstallSetIdTest, AFileOfAnotherOwnerHardLinkedAtTheCoreNameKeepsItsMode) {
    const LinkedSetIdFile &c = GetParam();
    ASSERT_TRUE(waitForTask(HelperManager::getInstance().copyHelperFromAssets(coreDir)));
    ASSERT_TRUE(QFile::remove(corePath));
    const QString helper = QDir(rootDir()).filePath(QStringLiteral("helper"));
    {
        QFile file(helper);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\necho a helper\n");
    }
    ASSERT_EQ(::chown(QFile::encodeName(helper).constData(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(helper).constData(), c.mode), 0);
    const QString ownersBefore = statOf(helper);
    ASSERT_EQ(::link(QFile::encodeName(helper).constData(), QFile::encodeName(corePath).constData()), 0);

    EXPECT_TRUE(grant());
    expectTheShippedCoreInstalled();
    EXPECT_EQ(unixMode(helper), static_cast<int>(c.mode));
    EXPECT_EQ(statOf(helper), ownersBefore);
    EXPECT_EQ(bytesOf(helper), QByteArray("#!/bin/sh\necho a helper\n"));
}

INSTANTIATE_TEST_SUITE_P(Owners, CoreRootInstallSetIdTest,
                         ::testing::Values(LinkedSetIdFile{"AnotherAccountsSetUid", 65533, 65533, 04755},
                                           LinkedSetIdFile{"RootsWithAnotherGroupSetUidAndSetGid", 0, 0, 06755}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

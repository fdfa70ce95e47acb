#include "engine/process/CoreRootInstall.h"
#include "engine/process/HelperManager.h"
#include "engine/process/ProcessManager.h"
#include "engine/process/TunPermission.h"
#include "foundation/PathManager.h"
#include "foundation/SystemTools.h"
#include "support/EventWait.h"
#include "support/QtPrinters.h"
#include "support/StandinJournal.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

// What root makes root's and set-uid is the core as the app ships it, whatever another process of
// the user plants at the core path beforehand or swaps in while root works. The user's processes
// are the test itself before the root step (a file of the client's own uid passes the client's
// own checks) and, during the step, a program the sudo stand-in runs before every command of it,
// dropped to an unprivileged uid so that a folder root has closed is really closed to it.
namespace {

const QString kPassword = QStringLiteral("admin-secret");
constexpr uid_t kUser = 65534;

class CoreRootInstallTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "the user's processes are played by an unprivileged uid, which needs root to switch to";
        PathManager::getInstance().initialize();
        corePath = PathManager::getInstance().getClashCorePath();
        coreDir = QFileInfo(corePath).absolutePath();
        QFile asset(PathManager::getInstance().assetPath(QStringLiteral("assets/help/libclash-helper")));
        ASSERT_TRUE(asset.open(QIODevice::ReadOnly));
        shipped = asset.readAll();
        standins = std::make_unique<MacStandins>(rootDir(), kPassword);
        userDir = QDir(rootDir()).filePath(QStringLiteral("user"));
        ASSERT_TRUE(QDir().mkpath(userDir));
        ASSERT_EQ(::chown(QFile::encodeName(userDir).constData(), kUser, kUser), 0);
        // The user may reach the core's folder and write in it, as in the user's own data folder.
        for (const QString &dir : {rootDir(), QDir(rootDir()).filePath(QStringLiteral("support")), baseDir()})
            ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0711), 0) << dir.toStdString();
        ASSERT_EQ(::chmod(QFile::encodeName(coreDir).constData(), 0777), 0);
    }
    void TearDown() override {
        qunsetenv("MACOS_STANDIN_SUDO_BETWEEN");
        standins.reset();
        ProcessManager::resetForTests();
        TestEnvironment::TearDown();
    }

    static QString statOf(const QString &path) {
        return MacStandins::ask(QStringLiteral("stat"), {QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), path});
    }
    // Whether root's chown reached the file or it carries a set-id bit.
    static bool markedByRoot(const QString &path) {
        return statOf(path).startsWith(QStringLiteral("root:admin")) || (unixMode(path) & 06000) != 0;
    }
    static QByteArray bytesOf(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // A file of the user's, owned by the unprivileged uid.
    static void userFile(const QString &path, const QByteArray &content) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), kUser, kUser), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);
    }
    // body runs as the unprivileged user before every command of the root step.
    void betweenRootSteps(const QString &body) {
        const QString plant = QDir(rootDir()).filePath(QStringLiteral("plant.sh"));
        const QString hook = QDir(rootDir()).filePath(QStringLiteral("between"));
        // The machine's own tools: sudo puts the stand-ins first on PATH.
        writeScript(plant, QStringLiteral("#!/bin/sh\nPATH=/usr/bin:/bin\n") + body);
        writeScript(hook, QStringLiteral("#!/bin/sh\nexec setpriv --reuid=%1 --regid=%1 --clear-groups /bin/sh '%2'\n")
                              .arg(kUser)
                              .arg(plant));
        qputenv("MACOS_STANDIN_SUDO_BETWEEN", QFile::encodeName(hook));
    }
    static void writeScript(const QString &path, const QString &text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
        file.close();
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);
    }

    // A core installed earlier and made TUN-ready then, in the user's folder.
    void installTunReadyCore() {
        ASSERT_TRUE(waitForTask(HelperManager::getInstance().copyHelperFromAssets(coreDir)));
        MacStandins::ask(QStringLiteral("chown"), {QStringLiteral("root:admin"), corePath});
        ASSERT_EQ(::chmod(QFile::encodeName(corePath).constData(), 06755), 0);
        ASSERT_EQ(statOf(corePath), QStringLiteral("root:admin -rwsr-sr-x"));
    }
    bool grant() { return waitForTask(TunPermission::grant(corePath, kPassword)); }
    bool update() { return waitForTask(HelperManager::getInstance().copyHelperFromAssets(coreDir, kPassword)); }

    void expectTheShippedCoreInstalled() {
        EXPECT_EQ(bytesOf(corePath), shipped);
        EXPECT_EQ(statOf(corePath), QStringLiteral("root:admin -rwsr-sr-x"));
        EXPECT_EQ(statOf(coreDir), QStringLiteral("root:admin drwxr-xr-x"));
        EXPECT_EQ(QDir(coreDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
                  QStringList{QStringLiteral("libclash-helper")});
    }

    QString corePath;
    QString coreDir;
    QString userDir;
    QByteArray shipped;
    std::unique_ptr<MacStandins> standins;
};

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
    ASSERT_NO_FATAL_FAILURE(installTunReadyCore());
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
    bool folder; // the folder itself is replaced, else every name in it
    friend void PrintTo(const PlantedLinks &c, std::ostream *os) { *os << c.name; }
};

class CoreRootInstallLinkTest : public CoreRootInstallTest, public ::testing::WithParamInterface<PlantedLinks> {};

TEST_P(CoreRootInstallLinkTest, NothingTheyLeadToBecomesRoots) {
    const PlantedLinks &c = GetParam();
    if (c.update) {
        ASSERT_NO_FATAL_FAILURE(installTunReadyCore());
    } else {
        ASSERT_TRUE(waitForTask(HelperManager::getInstance().copyHelperFromAssets(coreDir)));
    }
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
                             .arg(coreDir, victim));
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
                         ::testing::Values(PlantedLinks{"GrantInTheFolder", false, false},
                                           PlantedLinks{"GrantForTheFolder", false, true},
                                           PlantedLinks{"UpdateInTheFolder", true, false},
                                           PlantedLinks{"UpdateForTheFolder", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The update of a TUN-ready core and the TUN grant run the same root step and leave the same core.
TEST_F(CoreRootInstallTest, TheUpdateAndTheGrantEndAlike) {
    ASSERT_TRUE(waitForTask(HelperManager::getInstance().copyHelperFromAssets(coreDir)));
    ASSERT_TRUE(grant());
    expectTheShippedCoreInstalled();
    const QString afterGrant = statOf(corePath) + QLatin1Char('|') + statOf(coreDir);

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

} // namespace

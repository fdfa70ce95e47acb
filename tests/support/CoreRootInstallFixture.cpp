#include "support/CoreRootInstallFixture.h"

#include "engine/process/HelperManager.h"
#include "engine/process/ProcessManager.h"
#include "engine/process/TunPermission.h"
#include "foundation/AppLogger.h"
#include "foundation/PathManager.h"
#include "support/EventWait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

const QString CoreRootInstallFixture::kPassword = QStringLiteral("admin-secret");
const QByteArray CoreRootInstallFixture::kOlderCore = "#!/bin/sh\necho an older core\n";

void CoreRootInstallFixture::SetUp() {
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
    const QString appDir = QDir(rootDir()).filePath(QStringLiteral("app"));
    assetPath = QDir(appDir).filePath(QStringLiteral("assets/help/libclash-helper"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(assetPath).absolutePath()));
    for (const QString &dir : {appDir, QDir(appDir).filePath(QStringLiteral("assets")), QFileInfo(assetPath).absolutePath()})
        ASSERT_EQ(::chown(QFile::encodeName(dir).constData(), kUser, kUser), 0);
    ASSERT_NO_FATAL_FAILURE(userFile(assetPath, shipped));
    PathManager::getInstance().setAssetsRoot(appDir);
    // The user may reach the core's folder and write in it, as in the user's own data folder.
    for (const QString &dir : {rootDir(), QDir(rootDir()).filePath(QStringLiteral("support")), baseDir()})
        ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0711), 0) << dir.toStdString();
    ASSERT_EQ(::chmod(QFile::encodeName(coreDir).constData(), 0777), 0);
}

void CoreRootInstallFixture::TearDown() {
    qunsetenv("MACOS_STANDIN_SUDO_BETWEEN");
    standins.reset();
    ProcessManager::resetForTests();
    TestEnvironment::TearDown();
}

QString CoreRootInstallFixture::statOf(const QString &path) {
    return MacStandins::ask(QStringLiteral("stat"), {QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), path});
}

bool CoreRootInstallFixture::markedByRoot(const QString &path) {
    return statOf(path).startsWith(QStringLiteral("root:admin")) || (unixMode(path) & 06000) != 0;
}

QByteArray CoreRootInstallFixture::bytesOf(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void CoreRootInstallFixture::userFile(const QString &path, const QByteArray &content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);
}

void CoreRootInstallFixture::betweenRootSteps(const QString &body) {
    const QString plant = QDir(rootDir()).filePath(QStringLiteral("plant.sh"));
    const QString hook = QDir(rootDir()).filePath(QStringLiteral("between"));
    // The machine's own tools: sudo puts the stand-ins first on PATH.
    writeScript(plant, QStringLiteral("#!/bin/sh\nPATH=/usr/bin:/bin\n") + body);
    writeScript(hook, QStringLiteral("#!/bin/sh\nexec setpriv --reuid=%1 --regid=%1 --clear-groups /bin/sh '%2'\n")
                          .arg(kUser)
                          .arg(plant));
    qputenv("MACOS_STANDIN_SUDO_BETWEEN", QFile::encodeName(hook));
}

void CoreRootInstallFixture::writeScript(const QString &path, const QString &text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);
}

void CoreRootInstallFixture::installOlderTunReadyCore() {
    QFile older(corePath);
    ASSERT_TRUE(older.open(QIODevice::WriteOnly));
    older.write(kOlderCore);
    older.close();
    MacStandins::ask(QStringLiteral("chown"), {QStringLiteral("root:admin"), corePath});
    ASSERT_EQ(::chmod(QFile::encodeName(corePath).constData(), 06755), 0);
    ASSERT_EQ(statOf(corePath), QStringLiteral("root:admin -rwsr-sr-x"));
}

void CoreRootInstallFixture::placeCore(bool olderTunReady) {
    if (olderTunReady) {
        ASSERT_NO_FATAL_FAILURE(installOlderTunReadyCore());
    } else {
        ASSERT_TRUE(waitForTask(HelperManager::getInstance().copyHelperFromAssets(coreDir)));
    }
}

QString CoreRootInstallFixture::rootOnlyFile(const QString &name, const QByteArray &content) {
    const QString path = QDir(rootDir()).filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
    return path;
}

QStringList CoreRootInstallFixture::coreFolderEntries() const {
    return QDir(coreDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

QStringList CoreRootInstallFixture::logs() {
    QStringList lines;
    for (const auto &entry : AppLogger::getInstance().memoryLogs(LogType::app))
        lines << entry.toString();
    return lines;
}

bool CoreRootInstallFixture::grant() {
    return waitForTask(TunPermission::grant(corePath, kPassword));
}

bool CoreRootInstallFixture::update() {
    return waitForTask(HelperManager::getInstance().copyHelperFromAssets(coreDir, kPassword));
}

void CoreRootInstallFixture::expectTheShippedCoreInstalled() {
    EXPECT_EQ(bytesOf(corePath), shipped);
    EXPECT_EQ(statOf(corePath), QStringLiteral("root:admin -rwsr-sr-x"));
    EXPECT_EQ(statOf(coreDir), QStringLiteral("root:admin drwxr-xr-x"));
    EXPECT_EQ(coreFolderEntries(), QStringList{QStringLiteral("libclash-helper")});
}

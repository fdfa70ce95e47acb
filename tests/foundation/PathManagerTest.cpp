#include "foundation/PathManager.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <stdexcept>

#include <sys/stat.h>

namespace {

class PathManagerTest : public TestEnvironment {
protected:
    PathManager &paths = PathManager::getInstance();
};

TEST_F(PathManagerTest, DerivedPathsBeforeAndAfterInitialize) {
    EXPECT_EQ(paths.basePath(), QString());
    EXPECT_EQ(paths.getConfigFilePath(), QStringLiteral("configs/app_config.json"));
    EXPECT_TRUE(paths.getSocketPath().startsWith(QStringLiteral("/tmp/pelko_")));

    paths.initialize();
    const QString base = baseDir();
    EXPECT_EQ(paths.basePath(), base);
    EXPECT_EQ(paths.getConfigFilePath(), base + "/configs/app_config.json");
    EXPECT_EQ(paths.logPath(), base + "/logs");
    EXPECT_EQ(paths.tempPath(), base + "/temp");
    EXPECT_EQ(paths.getClashCorePath(), base + "/core/libclash-helper");
    EXPECT_EQ(paths.mihomoConfigPath(), base + "/mihomo/profiles");
    EXPECT_EQ(paths.pidPath(), base + "/pid");

    const QString a = paths.getSocketPath();
    const QString b = paths.getSocketPath();
    EXPECT_NE(a, b);
    const QRegularExpression shape(QStringLiteral("^%1/pelko_[0-9a-f-]{36}\\.sock$").arg(QRegularExpression::escape(tempDir())));
    EXPECT_TRUE(shape.match(a).hasMatch()) << a.toStdString();
    EXPECT_TRUE(shape.match(b).hasMatch()) << b.toStdString();
}

TEST_F(PathManagerTest, EveryDataDirectoryIsCreatedPrivateAndTheTempDirKeepsItsMode) {
    QDir().mkpath(tempDir());
    ASSERT_EQ(::chmod(QFile::encodeName(tempDir()).constData(), 01777), 0);
    // An existing directory with a loose mode is tightened at every start.
    QDir().mkpath(baseDir() + "/configs");
    ASSERT_EQ(::chmod(QFile::encodeName(baseDir() + "/configs").constData(), 0777), 0);

    paths.initialize();
    for (const QString &dir : {paths.configPath(), paths.logPath(), paths.tempPath(), paths.corePath(),
                               paths.mihomoPath(), paths.mihomoConfigPath(), paths.pidPath()}) {
        EXPECT_TRUE(QFileInfo(dir).isDir()) << dir.toStdString();
        EXPECT_EQ(unixMode(dir), 0700) << dir.toStdString();
    }
    EXPECT_EQ(unixMode(tempDir()), 01777);
    EXPECT_TRUE(consoleLines().contains(QStringLiteral("设置目录权限 700: ") + paths.configPath()));
    EXPECT_TRUE(consoleLines().contains(QStringLiteral("创建 socks 目录: ") + tempDir()));
    EXPECT_TRUE(consoleLines().contains(QStringLiteral("创建 pid 目录: ") + paths.pidPath()));
}

TEST_F(PathManagerTest, GeoFilesAreCopiedOnlyWhenMissing) {
    paths.initialize();
    const QString custom = paths.mihomoPath() + "/GeoSite.dat";
    QFile f(custom);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("user's own");
    f.close();

    paths.initializeDataFiles();
    for (const char *name : {"GeoIP.dat", "GeoLite2-ASN.mmdb", "Geoip.metadb"}) {
        const QString target = paths.mihomoPath() + "/" + QLatin1String(name);
        EXPECT_TRUE(QFileInfo(target).size() > 0) << name;
    }
    EXPECT_EQ(readText(custom), QStringLiteral("user's own"));
    EXPECT_EQ(consoleLines().filter(QStringLiteral("文件已存在: ")).size(), 1);

    paths.initializeDataFiles();
    EXPECT_EQ(consoleLines().filter(QStringLiteral("文件已存在: ")).size(), 5);
    EXPECT_EQ(consoleLines().filter(QStringLiteral("复制文件成功: ")).size(), 3);
}

TEST_F(PathManagerTest, AMissingAssetDoesNotKeepTheOtherGeoFilesFromBeingCopied) {
    QTemporaryDir assets;
    QDir(assets.path()).mkpath(QStringLiteral("assets/dep"));
    for (const char *name : {"geoip.dat", "GeoLite2-ASN.mmdb", "geoip.metadb"}) {
        QFile f(assets.path() + "/assets/dep/" + QLatin1String(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("data");
    }
    paths.setAssetsRoot(assets.path());
    paths.initialize();
    EXPECT_THROW(paths.initializeDataFiles(), std::runtime_error);
    EXPECT_TRUE(QFileInfo::exists(paths.mihomoPath() + "/Geoip.metadb"));
    EXPECT_FALSE(QFileInfo::exists(paths.mihomoPath() + "/GeoSite.dat"));
    EXPECT_EQ(consoleLines().filter(QStringLiteral("复制文件失败: assets/dep/geosite.dat")).size(), 1);
}

TEST_F(PathManagerTest, CleanTempFilesEmptiesTheTreeWithoutFollowingLinks) {
    paths.initialize();
    QDir().mkpath(paths.tempPath() + "/a/b/c");
    QFile f(paths.tempPath() + "/a/b/c/file.txt");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // A link to a directory outside: the link goes, what it points at stays.
    QTemporaryDir outside;
    QFile keep(outside.path() + "/keep.txt");
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();
    ASSERT_TRUE(QFile::link(outside.path(), paths.tempPath() + "/link"));

    paths.cleanTempFiles();
    EXPECT_TRUE(QDir(paths.tempPath()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    EXPECT_TRUE(QFileInfo(paths.tempPath()).isDir());
    EXPECT_TRUE(QFileInfo::exists(outside.path() + "/keep.txt"));

    QDir(paths.tempPath()).removeRecursively();
    EXPECT_NO_THROW(paths.cleanTempFiles());
}

TEST_F(PathManagerTest, CleanTempFilesRefusesWithoutAnAbsoluteDataDirectory) {
    EXPECT_THROW(paths.cleanTempFiles(), std::runtime_error);
    paths.setPlatformDirectories(QStringLiteral("relative/base"), tempDir());
    paths.initialize();
    EXPECT_THROW(paths.cleanTempFiles(), std::runtime_error);
    QDir(QStringLiteral("relative")).removeRecursively();
}

} // namespace

#include "engine/process/ShippedCore.h"
#include "engine/service/ClashService.h"
#include "foundation/PathManager.h"
#include "startup/AppInitializer.h"
#include "support/BoundedChild.h"
#include "support/CoreStandin.h"
#include "support/EventWait.h"
#include "support/LogInspection.h"
#include "support/StartupFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

// Whatever lies at the path of the core the app ships, the start ends: a FIFO there is never
// waited on, an endless device never read into memory. The update is refused and said, and the
// start goes on with the core already in place. Each start runs in a child process bounded in
// time and memory, so that a start which hangs or grows fails the test instead of stalling it.
namespace {

struct HostileAsset {
    const char *name;
    void (*plant)(const QByteArray &path);
    const char *said; // why the log says the asset was refused
    friend void PrintTo(const HostileAsset &c, std::ostream *os) { *os << c.name; }
};

// The child's start-up stays far below this; a whole read of an endless device passes it in
// moments.
constexpr qint64 kMostResidentBytes = qint64(1536) * 1024 * 1024;
// A sound start ends within seconds even on a busy machine, under the sanitizers too.
constexpr int kStartDeadlineMs = 60000;

class HostileCoreAssetStartupTest : public StartupFixture, public ::testing::WithParamInterface<HostileAsset> {
protected:
    void SetUp() override {
        StartupFixture::SetUp();
        _host->serve(QStringLiteral("tray_manager"));
        _host->serve(QStringLiteral("window_manager"));
    }
    void TearDown() override {
        if (HasFailure())
            printAppLog(std::cerr);
        StartupFixture::TearDown();
    }

    // An app folder holding the build's assets, the core's place taken by what the row plants.
    QString hostileApp() const {
        const QString app = QDir(rootDir()).filePath(QStringLiteral("app"));
        const QDir built(QStringLiteral(RUVENA_ASSETS_ROOT "/assets"));
        for (const char *folder : {"dep", "icon"}) {
            const QString from = built.filePath(QString::fromLatin1(folder));
            const QString to = QDir(app).filePath(QStringLiteral("assets/") + QString::fromLatin1(folder));
            EXPECT_TRUE(QDir().mkpath(to));
            for (const QString &name : QDir(from).entryList(QDir::Files))
                EXPECT_TRUE(QFile::copy(QDir(from).filePath(name), QDir(to).filePath(name))) << name.toStdString();
        }
        const QString asset = QDir(app).filePath(QStringLiteral("assets/help/libclash-helper"));
        EXPECT_TRUE(QDir().mkpath(QFileInfo(asset).absolutePath()));
        GetParam().plant(QFile::encodeName(asset));
        return app;
    }
};

TEST_P(HostileCoreAssetStartupTest, TheStartEndsAndRefusesTheUpdate) {
    if (!isBoundedChild()) {
        const BoundedChildRun run = runThisTestInBoundedChild(kStartDeadlineMs, kMostResidentBytes);
        EXPECT_EQ(run.ending, BoundedChildRun::Ending::passed) << run.describe().toStdString();
        return;
    }
    const QString corePath = PathManager::getInstance().getClashCorePath();
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(corePath).constData(), &before), 0);
    PathManager::getInstance().setAssetsRoot(hostileApp());

    AppInitializer initializer;
    auto starting = initializer.initialize();
    EXPECT_TRUE(awaitTask(starting, 30000));

    const QStringList refusals =
        loggedMessages().filter(QStringLiteral("从资源加载或复制 Helper 程序失败: ") + ShippedCore::kModifiedMessage);
    ASSERT_EQ(refusals.size(), 1);
    EXPECT_TRUE(refusals.first().contains(QString::fromUtf8(GetParam().said))) << refusals.first().toStdString();
    EXPECT_FALSE(appLogged(QStringLiteral("成功复制 Helper 程序")));
    // The core in place is the one an earlier start installed, untouched, and the start goes on with it.
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(corePath).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(ShippedCore::matches(corePath));
    EXPECT_TRUE(appLogged(QStringLiteral("ClashService启动成功")));
    EXPECT_TRUE(appLogged(QStringLiteral("Clash初始化完成")));

    auto quitting = initializer.saveAndCleanup();
    awaitTask(quitting, 30000);
    EXPECT_TRUE(coreStopped());
}

INSTANTIATE_TEST_SUITE_P(
    Assets, HostileCoreAssetStartupTest,
    ::testing::Values(HostileAsset{"Fifo", [](const QByteArray &path) { ASSERT_EQ(::mkfifo(path.constData(), 0644), 0); },
                                   "不是普通文件"},
                      HostileAsset{"LinkToDevZero",
                                   [](const QByteArray &path) { ASSERT_EQ(::symlink("/dev/zero", path.constData()), 0); },
                                   "是符号链接"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "foundation/AppLogger.h"
#include "foundation/PathManager.h"
#include "support/EventWait.h"
#include "support/LogInspection.h"
#include "support/RecordingCommandRunner.h"
#include "support/StandinJournal.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

namespace {

class ClashServiceTunTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        PathManager::getInstance().initialize();
        service = &ClashService::getInstance();
    }
    void TearDown() override {
        ClashService::resetForTests();
        ProcessManager::resetForTests();
        TestEnvironment::TearDown();
    }

    static QByteArray bytesOf(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static QByteArray shippedCore() {
        return bytesOf(PathManager::getInstance().assetPath(QStringLiteral("assets/help/libclash-helper")));
    }

    ClashService *service = nullptr;
};

struct StatCase {
    const char *name;
    const char *output;
    bool shipped; // the file at the core path is the core the app ships, else an older one
    bool ready;
};

class ClashServiceStatTest : public ClashServiceTunTest, public ::testing::WithParamInterface<StatCase> {};

// TUN mode is granted to the shipped core: root:admin with the owner's set-uid bit, and the bytes
// the app was built with.
TEST_P(ClashServiceStatTest, OnlyTheShippedCoreRootAdminWithTheOwnersSetUidBitIsReady) {
    const QString core = QDir(rootDir()).filePath(QStringLiteral("libclash-helper"));
    QFile file(core);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray shipped = shippedCore();
    file.write(GetParam().shipped ? shipped : shipped.left(shipped.size() - 1) + char(shipped.back() ^ 1));
    file.close();
    RecordingCommandRunner commands(
        [](const CommandSpec &) { return RecordingCommandRunner::exited(0, GetParam().output); });
    auto check = service->checkTunPermission(core);
    EXPECT_EQ(awaitTask(check), GetParam().ready);
    ASSERT_EQ(commands.calls().size(), 1u);
    EXPECT_EQ(commands.calls()[0].arguments, QStringList({QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), core}));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ClashServiceStatTest,
    ::testing::Values(StatCase{"SetUid", "root:admin -rwsr-xr-x\n", true, true},
                      StatCase{"SetUidButAnOlderCore", "root:admin -rwsr-xr-x\n", false, false},
                      StatCase{"NoSetUid", "root:admin -rwxr-xr-x\n", true, false},
                      StatCase{"OtherOwner", "alice:admin -rwsr-xr-x\n", true, false},
                      StatCase{"OtherGroup", "root:wheel -rwsr-xr-x\n", true, false},
                      StatCase{"SetGidOnly", "root:admin -rwxrwsr-x\n", true, false},
                      StatCase{"SetUidWithoutExecute", "root:admin -rwSr-xr-x\n", true, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClashServiceTunTest, PermissionIsSetThroughSudoWithThePathAsOneWord) {
    MacStandins standins(rootDir(), QStringLiteral("admin-secret"));
    const QString dir = QDir(rootDir()).filePath(QStringLiteral("odd \"dir\" $HOME `x` \\"));
    QDir().mkpath(dir);
    const QString core = QDir(dir).filePath(QStringLiteral("libclash-helper"));
    QFile file(core);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("core");
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // An older core a root step installed, without the set-uid bit.
    MacStandins::ask(QStringLiteral("chown"), {QStringLiteral("root:admin"), core});

    auto before = service->checkTunPermission(core);
    EXPECT_FALSE(awaitTask(before));
    auto set = service->setTunPermission(core, QStringLiteral("admin-secret"));
    EXPECT_TRUE(awaitTask(set));

    const auto sudo = standins.callsOf(QStringLiteral("sudo"));
    ASSERT_EQ(sudo.size(), 1u);
    EXPECT_EQ(sudo[0].arguments.mid(0, 4),
              QStringList({QStringLiteral("-k"), QStringLiteral("-S"), QStringLiteral("/bin/sh"), QStringLiteral("-c")}));
    EXPECT_EQ(sudo[0].input, QByteArray("admin-secret\n"));
    // The folder is entered by its name and everything after is done relative to it.
    const auto chown = standins.callsOf(QStringLiteral("chown"));
    const auto chmod = standins.callsOf(QStringLiteral("chmod"));
    ASSERT_EQ(chown.size(), 2u);
    ASSERT_EQ(chmod.size(), 5u);
    EXPECT_EQ(chown[0].arguments, QStringList({QStringLiteral("root:admin"), QStringLiteral(".")}));
    EXPECT_EQ(chmod[0].arguments, QStringList({QStringLiteral("755"), QStringLiteral(".")}));
    EXPECT_EQ(chmod[1].arguments, QStringList({QStringLiteral("-N"), QStringLiteral(".")}));
    const QString staged = chown[1].arguments.value(1);
    EXPECT_TRUE(staged.startsWith(QStringLiteral(".libclash-helper."))) << staged.toStdString();
    // The copy is checked against the shipped digest before it gets any owner or mode.
    const auto shasum = standins.callsOf(QStringLiteral("shasum"));
    ASSERT_EQ(shasum.size(), 1u);
    EXPECT_EQ(shasum[0].arguments, QStringList({QStringLiteral("-a"), QStringLiteral("256"), staged}));
    EXPECT_EQ(chmod[2].arguments, QStringList({QStringLiteral("6755"), staged}));
    EXPECT_EQ(chmod[3].arguments, QStringList({QStringLiteral("-N"), staged}));
    // The core it replaces, root's, loses its set-id bits first.
    EXPECT_EQ(chmod[4].arguments, QStringList({QStringLiteral("u-s,g-s"), QStringLiteral("libclash-helper")}));
    EXPECT_EQ(bytesOf(core), shippedCore());
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("libclash-helper")});
}

TEST_F(ClashServiceTunTest, AWrongPasswordLeavesThePermissionUnset) {
    MacStandins standins(rootDir(), QStringLiteral("right"));
    const QString core = QDir(rootDir()).filePath(QStringLiteral("libclash-helper"));
    QFile file(core);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    auto set = service->setTunPermission(core, QStringLiteral("wrong"));
    EXPECT_FALSE(awaitTask(set));
    EXPECT_TRUE(standins.callsOf(QStringLiteral("chown")).empty());
}

// A link at the core path is replaced by the shipped core; what it leads to is left alone.
TEST_F(ClashServiceTunTest, ALinkAtTheCorePathIsReplacedAndItsTargetLeftAlone) {
    MacStandins standins(rootDir(), QStringLiteral("admin-secret"));
    const QString victim = QDir(rootDir()).filePath(QStringLiteral("victim"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("victim");
    }
    const QString dir = QDir(rootDir()).filePath(QStringLiteral("core"));
    QDir().mkpath(dir);
    const QString core = QDir(dir).filePath(QStringLiteral("libclash-helper"));
    ASSERT_TRUE(QFile::link(victim, core));
    auto set = service->setTunPermission(core, QStringLiteral("admin-secret"));
    EXPECT_TRUE(awaitTask(set));
    EXPECT_FALSE(QFileInfo(core).isSymLink());
    EXPECT_EQ(bytesOf(core), shippedCore());
    EXPECT_EQ(readText(victim), QStringLiteral("victim"));
    EXPECT_EQ(unixMode(victim) & 06000, 0);
    EXPECT_FALSE(MacStandins::ask(QStringLiteral("stat"), {QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), victim})
                     .startsWith(QStringLiteral("root:admin")));
}

// A data folder reached through a symbolic link above it (the account's home on another volume):
// root works in the folder as it is on disk, and the grant succeeds there.
TEST_F(ClashServiceTunTest, ADataFolderReachedThroughALinkIsGranted) {
    MacStandins standins(rootDir(), QStringLiteral("admin-secret"));
    const QString volume = QDir(rootDir()).filePath(QStringLiteral("other-volume/home"));
    ASSERT_TRUE(QDir().mkpath(QDir(volume).filePath(QStringLiteral("data/core"))));
    const QString home = QDir(rootDir()).filePath(QStringLiteral("home"));
    ASSERT_TRUE(QFile::link(volume, home));
    PathManager::getInstance().setAccountHome(home);
    const QString core = QDir(home).filePath(QStringLiteral("data/core/libclash-helper"));

    auto set = service->setTunPermission(core, QStringLiteral("admin-secret"));
    EXPECT_TRUE(awaitTask(set));
    const QString real = QDir(volume).filePath(QStringLiteral("data/core/libclash-helper"));
    EXPECT_EQ(bytesOf(real), shippedCore());
    EXPECT_EQ(MacStandins::ask(QStringLiteral("stat"), {QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), real}),
              QStringLiteral("root:admin -rwsr-sr-x"));
    EXPECT_TRUE(QFileInfo(home).isSymLink());
}

} // namespace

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

    ClashService *service = nullptr;
};

struct StatCase {
    const char *name;
    const char *output;
    bool ready;
};

class ClashServiceStatTest : public ClashServiceTunTest, public ::testing::WithParamInterface<StatCase> {};

TEST_P(ClashServiceStatTest, OnlyRootAdminWithTheOwnersSetUidBitIsReady) {
    RecordingCommandRunner commands(
        [](const CommandSpec &) { return RecordingCommandRunner::exited(0, GetParam().output); });
    auto check = service->checkTunPermission(QStringLiteral("/core/path"));
    EXPECT_EQ(awaitTask(check), GetParam().ready);
    ASSERT_EQ(commands.calls().size(), 1u);
    EXPECT_EQ(commands.calls()[0].arguments,
              QStringList({QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), QStringLiteral("/core/path")}));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ClashServiceStatTest,
    ::testing::Values(StatCase{"SetUid", "root:admin -rwsr-xr-x\n", true},
                      StatCase{"NoSetUid", "root:admin -rwxr-xr-x\n", false},
                      StatCase{"OtherOwner", "alice:admin -rwsr-xr-x\n", false},
                      StatCase{"OtherGroup", "root:wheel -rwsr-xr-x\n", false},
                      StatCase{"SetGidOnly", "root:admin -rwxrwsr-x\n", false},
                      StatCase{"SetUidWithoutExecute", "root:admin -rwSr-xr-x\n", false}),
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

    auto before = service->checkTunPermission(core);
    EXPECT_FALSE(awaitTask(before));
    auto set = service->setTunPermission(core, QStringLiteral("admin-secret"));
    EXPECT_TRUE(awaitTask(set));

    const auto sudo = standins.callsOf(QStringLiteral("sudo"));
    ASSERT_EQ(sudo.size(), 1u);
    EXPECT_EQ(sudo[0].arguments.mid(0, 4),
              QStringList({QStringLiteral("-k"), QStringLiteral("-S"), QStringLiteral("/bin/sh"), QStringLiteral("-c")}));
    EXPECT_EQ(sudo[0].input, QByteArray("admin-secret\n"));
    const auto chown = standins.callsOf(QStringLiteral("chown"));
    const auto chmod = standins.callsOf(QStringLiteral("chmod"));
    ASSERT_EQ(chown.size(), 1u);
    ASSERT_EQ(chmod.size(), 1u);
    EXPECT_EQ(chown[0].arguments, QStringList({QStringLiteral("root:admin"), core}));
    EXPECT_EQ(chmod[0].arguments, QStringList({QStringLiteral("+sx"), core}));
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

TEST_F(ClashServiceTunTest, ALinkAtTheCorePathIsRefused) {
    MacStandins standins(rootDir(), QStringLiteral("admin-secret"));
    const QString victim = QDir(rootDir()).filePath(QStringLiteral("victim"));
    QFile(victim).open(QIODevice::WriteOnly);
    const QString core = QDir(rootDir()).filePath(QStringLiteral("libclash-helper"));
    ASSERT_TRUE(QFile::link(victim, core));
    auto set = service->setTunPermission(core, QStringLiteral("admin-secret"));
    EXPECT_FALSE(awaitTask(set));
    EXPECT_TRUE(standins.calls().empty());
}

} // namespace

#include "engine/process/HelperManager.h"
#include "engine/process/ProcessManager.h"
#include "foundation/AppLogger.h"
#include "foundation/PathManager.h"
#include "settings/PasswordManager.h"
#include "support/CoreStandin.h"
#include "support/EventWait.h"
#include "support/QtPrinters.h"
#include "support/StandinJournal.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class HelperManagerTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        PathManager::getInstance().initialize();
        corePath = PathManager::getInstance().getClashCorePath();
        QFile asset(CoreStandin::builtExecutable());
        ASSERT_TRUE(asset.open(QIODevice::ReadOnly));
        assetBytes = asset.readAll();
    }
    void TearDown() override {
        ProcessManager::resetForTests();
        TestEnvironment::TearDown();
    }

    bool install(std::optional<QString> password = std::nullopt) {
        auto task = HelperManager::getInstance().copyHelperFromAssets(PathManager::getInstance().corePath(), password);
        EXPECT_TRUE(waitUntil([&] { return task.isReady(); }, 10000));
        return waitForTask(task);
    }

    static QByteArray bytesOf(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QStringList logs() const {
        QStringList lines;
        for (const auto &entry : AppLogger::getInstance().memoryLogs(LogType::app))
            lines << entry.toString();
        return lines;
    }

    bool noHelperTempLeft() const {
        return QDir(tempDir()).entryList({QStringLiteral("pelko_helper*")}, QDir::AllEntries | QDir::Hidden).isEmpty();
    }

    // An earlier core at the core path with these owners and mode, as stat reports them. The
    // owner first: a change of owner clears the set-user-ID bit.
    void placeOldCore(const QString &owners, int mode) {
        QFile old(corePath);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old core");
        old.close();
        MacStandins::ask(QStringLiteral("chown"), {owners, corePath});
        ASSERT_EQ(::chmod(QFile::encodeName(corePath).constData(), static_cast<mode_t>(mode)), 0);
    }

    QString corePath;
    QByteArray assetBytes;
};

TEST_F(HelperManagerTest, WithoutPasswordTheAssetIsWrittenAndMadeExecutable) {
    ASSERT_TRUE(install());
    EXPECT_EQ(bytesOf(corePath), assetBytes);
    EXPECT_EQ(unixMode(corePath) & 0111, 0111);
    EXPECT_TRUE(noHelperTempLeft());
    EXPECT_EQ(QDir(QFileInfo(corePath).absolutePath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("libclash-helper")});
    EXPECT_TRUE(logs().filter(QStringLiteral("成功复制 Helper 程序到目标目录（无需管理员权限）")).size() == 1);
}

TEST_F(HelperManagerTest, WithoutPasswordAFileOfAnotherOwnerIsLeftAlone) {
    QFile old(corePath);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old core");
    old.close();
    ASSERT_EQ(::chown(QFile::encodeName(corePath).constData(), 65534, 65534), 0);

    EXPECT_FALSE(install());
    EXPECT_EQ(bytesOf(corePath), QByteArray("old core"));
    EXPECT_EQ(logs().filter(QStringLiteral("直接复制 Helper 程序失败，需要管理员权限: ")).size(), 1);
    EXPECT_TRUE(noHelperTempLeft());
}

class HelperManagerLinkTest : public HelperManagerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HelperManagerLinkTest, ALinkAtTheCorePathIsRefused) {
    MacStandins standins(rootDir());
    const QString victim = QDir(rootDir()).filePath(QStringLiteral("victim"));
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("victim");
    file.close();
    ASSERT_TRUE(QFile::link(victim, corePath));

    EXPECT_FALSE(install(GetParam() ? std::optional<QString>(QStringLiteral("admin-secret")) : std::nullopt));
    EXPECT_EQ(bytesOf(victim), QByteArray("victim"));
    EXPECT_TRUE(QFileInfo(corePath).isSymLink());
    EXPECT_TRUE(standins.calls().empty()) << "nothing privileged ran";
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutPassword, HelperManagerLinkTest, ::testing::Bool());

TEST_F(HelperManagerTest, WithPasswordEveryStepRunsThroughSudoAndThePasswordStaysOnStandardInput) {
    const QString password = QStringLiteral("pa\"ss $HOME \\ `id` 密码");
    MacStandins standins(rootDir(), password);
    // An earlier core is in place (after a TUN setup it belongs to root): sudo renames the new one over it.
    QFile old(corePath);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old core");
    old.close();

    ASSERT_TRUE(install(password));
    EXPECT_EQ(bytesOf(corePath), assetBytes);
    EXPECT_EQ(unixMode(corePath) & 0111, 0111);
    EXPECT_TRUE(noHelperTempLeft());

    const auto sudo = standins.callsOf(QStringLiteral("sudo"));
    ASSERT_EQ(sudo.size(), 5u) << "copy, execute bit, rename, then the old file's owner and mode";
    EXPECT_EQ(sudo[0].arguments.mid(0, 3), QStringList({QStringLiteral("-k"), QStringLiteral("-S"), QStringLiteral("/bin/cp")}));
    EXPECT_EQ(sudo[1].arguments.mid(0, 4),
              QStringList({QStringLiteral("-k"), QStringLiteral("-S"), MacStandins::folder() + QStringLiteral("/chmod"),
                           QStringLiteral("+x")}));
    EXPECT_EQ(sudo[2].arguments.mid(0, 4),
              QStringList({QStringLiteral("-k"), QStringLiteral("-S"), QStringLiteral("/bin/mv"), QStringLiteral("-f")}));
    EXPECT_EQ(sudo[2].arguments.last(), corePath);
    for (const auto &call : standins.calls()) {
        for (const QString &argument : call.arguments)
            EXPECT_FALSE(argument.contains(QStringLiteral("pa\""))) << call.tool.toStdString();
        EXPECT_TRUE(call.cmdlineHits.isEmpty()) << call.cmdlineHits.join(QLatin1Char(' ')).toStdString();
    }
    for (const auto &call : sudo)
        EXPECT_EQ(call.input, password.toUtf8() + '\n');
    for (const QString &line : logs())
        EXPECT_FALSE(line.contains(QStringLiteral("pa\"ss"))) << line.toStdString();
}

// The core keeps the rights the one it replaces had: root's and set-uid after a TUN setup (or
// TUN is lost at every start), the user's own (or no update is possible once the password is
// gone). A first install has no rights to keep.
struct KeptRights {
    const char *name;
    const char *oldOwners; // nullptr: no core installed yet
    int oldMode;
    const char *expected; // as stat reports it afterwards
    friend void PrintTo(const KeptRights &c, std::ostream *os) { *os << c.name; }
};

class HelperManagerRightsTest : public HelperManagerTest, public ::testing::WithParamInterface<KeptRights> {};

TEST_P(HelperManagerRightsTest, TheNewCoreHasTheOwnerGroupAndModeOfTheOldOne) {
    const KeptRights &c = GetParam();
    const QString password = QStringLiteral("admin-secret");
    MacStandins standins(rootDir(), password);
    if (c.oldOwners)
        ASSERT_NO_FATAL_FAILURE(placeOldCore(QString::fromLatin1(c.oldOwners), c.oldMode));

    ASSERT_TRUE(install(password));
    EXPECT_EQ(bytesOf(corePath), assetBytes);
    if (c.expected) {
        EXPECT_EQ(MacStandins::ask(QStringLiteral("stat"), {QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), corePath}),
                  QString::fromLatin1(c.expected));
    } else {
        EXPECT_EQ(unixMode(corePath) & 0111, 0111);
        EXPECT_TRUE(standins.callsOf(QStringLiteral("chown")).empty()) << "a first install has no owner to keep";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cores, HelperManagerRightsTest,
    ::testing::Values(KeptRights{"TunReady", "root:admin", 04755, "root:admin -rwsr-xr-x"},
                      KeptRights{"TheUsersOwn", "tester:staff", 0755, "tester:staff -rwxr-xr-x"},
                      KeptRights{"NotExecutableAnyMore", "tester:staff", 0644, "tester:staff -rwxr-xr-x"},
                      KeptRights{"FirstInstall", nullptr, 0, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The caller must not believe the core kept its rights when it did not: a refused owner or mode
// change after the replace answers false and says which step failed.
struct RefusedRestore {
    const char *name;
    const char *refused; // the refused call, the core path appended
    const char *logged;
    friend void PrintTo(const RefusedRestore &c, std::ostream *os) { *os << c.name; }
};

class HelperManagerRefusedRestoreTest : public HelperManagerTest, public ::testing::WithParamInterface<RefusedRestore> {};

TEST_P(HelperManagerRefusedRestoreTest, AnswersFalse) {
    const RefusedRestore &c = GetParam();
    const QString password = QStringLiteral("admin-secret");
    MacStandins standins(rootDir(), password);
    ASSERT_NO_FATAL_FAILURE(placeOldCore(QStringLiteral("root:admin"), 04755));
    qputenv("MACOS_STANDIN_REFUSE", (QString::fromLatin1(c.refused) + corePath).toUtf8());
    const bool installed = install(password);
    qunsetenv("MACOS_STANDIN_REFUSE");

    EXPECT_FALSE(installed);
    const QStringList failures = logs().filter(QString::fromUtf8(c.logged));
    ASSERT_EQ(failures.size(), 1) << logs().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(failures.first().contains(QStringLiteral("Operation not permitted")));
    EXPECT_TRUE(logs().filter(QStringLiteral("成功复制 Helper 程序到目标目录并设置执行权限")).isEmpty());
    EXPECT_TRUE(noHelperTempLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HelperManagerRefusedRestoreTest,
    ::testing::Values(RefusedRestore{"Owner", "chown root:admin ", "恢复 Helper 程序所有者失败，退出码: 1"},
                      RefusedRestore{"Mode", "chmod 4755 ", "恢复 Helper 程序权限失败，退出码: 1"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HelperManagerTest, AWrongPasswordStopsAtTheCopy) {
    MacStandins standins(rootDir(), QStringLiteral("right"));
    EXPECT_FALSE(install(QStringLiteral("wrong")));
    EXPECT_FALSE(QFileInfo::exists(corePath));
    EXPECT_EQ(standins.callsOf(QStringLiteral("sudo")).size(), 1u) << "a password not remembered is not checked again";
    const QStringList failures = logs().filter(QStringLiteral("使用管理员权限复制 Helper 程序失败，退出码: 1"));
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures.first().contains(QStringLiteral("Sorry, try again.")));
    EXPECT_TRUE(noHelperTempLeft());
}

// The start-up installs with the remembered password: one that sudo refuses is forgotten, not
// tried again at every start.
TEST_F(HelperManagerTest, ARememberedPasswordSudoRefusesIsForgotten) {
    MacStandins standins(rootDir(), QStringLiteral("right"));
    ASSERT_TRUE(waitForTask(PasswordManager::getInstance().savePassword(QStringLiteral("wrong"))));
    EXPECT_FALSE(install(QStringLiteral("wrong")));
    EXPECT_EQ(waitForTask(PasswordManager::getInstance().getPassword()), std::nullopt);
    const auto sudo = standins.callsOf(QStringLiteral("sudo"));
    ASSERT_EQ(sudo.size(), 2u);
    EXPECT_EQ(sudo[1].arguments,
              (QStringList{"-k", "-S", "-p", QString::fromLatin1(PasswordManager::kSudoPrompt), "-v"}));
}

TEST_F(HelperManagerTest, AMissingAssetFails) {
    PathManager::getInstance().setAssetsRoot(QDir(rootDir()).filePath(QStringLiteral("no-assets")));
    EXPECT_FALSE(install());
    EXPECT_EQ(logs().filter(QStringLiteral("从资源加载或复制 Helper 程序失败: ")).size(), 1);
    EXPECT_FALSE(QFileInfo::exists(corePath));
}

} // namespace

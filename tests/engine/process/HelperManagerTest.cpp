#include "engine/process/CoreRootInstall.h"
#include "engine/process/HelperManager.h"
#include "engine/process/ProcessManager.h"
#include "engine/process/ShippedCore.h"
#include "engine/process/TunPermission.h"
#include "foundation/AppLogger.h"
#include "foundation/PathManager.h"
#include "foundation/SystemTools.h"
#include "settings/PasswordManager.h"
#include "support/CoreStandin.h"
#include "support/EventWait.h"
#include "support/QtPrinters.h"
#include "support/StandinJournal.h"
#include "support/TestEnvironment.h"
#include "support/VirtualClock.h"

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

    static QString statOf(const QString &path) {
        return MacStandins::ask(QStringLiteral("stat"), {QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), path});
    }
    QString coreDir() const { return QFileInfo(corePath).absolutePath(); }
    QStringList coreFolderEntries() const {
        return QDir(coreDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }
    static std::optional<QString> remembered() { return waitForTask(PasswordManager::getInstance().getPassword()); }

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
    EXPECT_TRUE(standins.callsOf(QStringLiteral("sudo")).empty()) << "nothing privileged ran";
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutPassword, HelperManagerLinkTest, ::testing::Bool());

// A core that TUN mode made root's is replaced by root's one step, with the password on sudo's
// standard input only.
TEST_F(HelperManagerTest, ARootsCoreIsReplacedInOneRootStepWithThePasswordOnStandardInput) {
    const QString password = QStringLiteral("pa\"ss $HOME \\ `id` 密码");
    MacStandins standins(rootDir(), password);
    ASSERT_NO_FATAL_FAILURE(placeOldCore(QStringLiteral("root:admin"), 06755));

    ASSERT_TRUE(install(password));
    EXPECT_EQ(bytesOf(corePath), assetBytes);
    EXPECT_EQ(MacStandins::ask(QStringLiteral("stat"), {QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), corePath}),
              QStringLiteral("root:admin -rwsr-sr-x"));
    EXPECT_TRUE(noHelperTempLeft());

    // The password is checked first, then handed to the one root step.
    const auto sudo = standins.callsOf(QStringLiteral("sudo"));
    ASSERT_EQ(sudo.size(), 2u);
    EXPECT_EQ(sudo[0].arguments,
              (QStringList{"-k", "-S", "-p", QString::fromLatin1(PasswordManager::kSudoPrompt), "-v"}));
    EXPECT_EQ(sudo[1].arguments,
              QStringList({QStringLiteral("-k"), QStringLiteral("-S"), SystemTools::instance().sh}) +
                  CoreRootInstall::shellArguments(
                      PathManager::getInstance().assetPath(QStringLiteral("assets/help/libclash-helper")), corePath));
    for (const auto &call : sudo)
        EXPECT_EQ(call.input, password.toUtf8() + '\n');
    for (const auto &call : standins.calls()) {
        for (const QString &argument : call.arguments)
            EXPECT_FALSE(argument.contains(QStringLiteral("pa\""))) << call.tool.toStdString();
        EXPECT_TRUE(call.cmdlineHits.isEmpty()) << call.cmdlineHits.join(QLatin1Char(' ')).toStdString();
    }
    for (const QString &line : logs())
        EXPECT_FALSE(line.contains(QStringLiteral("pa\"ss"))) << line.toStdString();
}

// With a password, a core of the user's own is still replaced as the user: root is not needed for
// it, and a root write there would hand root's rights to a file the user may swap.
struct UsersOwnCore {
    const char *name;
    int oldMode; // -1: no core installed yet
    friend void PrintTo(const UsersOwnCore &c, std::ostream *os) { *os << c.name; }
};

class HelperManagerUsersOwnTest : public HelperManagerTest, public ::testing::WithParamInterface<UsersOwnCore> {};

TEST_P(HelperManagerUsersOwnTest, IsReplacedWithoutSudo) {
    const UsersOwnCore &c = GetParam();
    const QString password = QStringLiteral("admin-secret");
    MacStandins standins(rootDir(), password);
    if (c.oldMode >= 0) {
        QFile old(corePath);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old core");
        old.close();
        ASSERT_EQ(::chmod(QFile::encodeName(corePath).constData(), static_cast<mode_t>(c.oldMode)), 0);
    }

    ASSERT_TRUE(install(password));
    EXPECT_EQ(bytesOf(corePath), assetBytes);
    EXPECT_EQ(unixMode(corePath), 0755);
    EXPECT_TRUE(standins.callsOf(QStringLiteral("sudo")).empty());
    EXPECT_EQ(logs().filter(QStringLiteral("成功复制 Helper 程序到目标目录（无需管理员权限）")).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cores, HelperManagerUsersOwnTest,
                         ::testing::Values(UsersOwnCore{"Executable", 0755}, UsersOwnCore{"NotExecutableAnyMore", 0644},
                                           UsersOwnCore{"FirstInstall", -1}),
                         [](const auto &info) { return std::string(info.param.name); });

// A step of the root step that fails ends it: the caller hears false with the tool's words, the old
// core stays as it was and nothing staged is left behind.
struct RefusedStep {
    const char *name;
    const char *refused; // a pattern of the refused call
    friend void PrintTo(const RefusedStep &c, std::ostream *os) { *os << c.name; }
};

class HelperManagerRefusedStepTest : public HelperManagerTest, public ::testing::WithParamInterface<RefusedStep> {};

TEST_P(HelperManagerRefusedStepTest, LeavesTheOldCore) {
    const RefusedStep &c = GetParam();
    const QString password = QStringLiteral("admin-secret");
    MacStandins standins(rootDir(), password);
    ASSERT_NO_FATAL_FAILURE(placeOldCore(QStringLiteral("root:admin"), 06755));
    qputenv("MACOS_STANDIN_REFUSE", c.refused);
    const bool installed = install(password);
    qunsetenv("MACOS_STANDIN_REFUSE");

    EXPECT_FALSE(installed);
    const QStringList failures = logs().filter(QStringLiteral("使用管理员权限复制 Helper 程序失败，退出码: 1"));
    ASSERT_EQ(failures.size(), 1) << logs().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(failures.first().contains(QStringLiteral("Operation not permitted")));
    EXPECT_TRUE(logs().filter(QStringLiteral("成功复制 Helper 程序到目标目录并设置执行权限")).isEmpty());
    EXPECT_EQ(bytesOf(corePath), QByteArray("old core"));
    EXPECT_EQ(MacStandins::ask(QStringLiteral("stat"), {QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), corePath}),
              QStringLiteral("root:admin -rwsr-sr-x"));
    EXPECT_EQ(QDir(QFileInfo(corePath).absolutePath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("libclash-helper")});
    EXPECT_TRUE(noHelperTempLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HelperManagerRefusedStepTest,
    ::testing::Values(RefusedStep{"TheFoldersOwner", "chown root:admin ."},
                      RefusedStep{"TheFoldersMode", "chmod 755 ."},
                      RefusedStep{"TheCopysOwner", "chown root:admin .libclash-helper.*"},
                      RefusedStep{"TheCopysMode", "chmod 6755 .libclash-helper.*"}),
    [](const auto &info) { return std::string(info.param.name); });

// A wrong password is handed to sudo once, to its check: the root step never runs with it, and
// a password that is not the remembered one forgets nothing.
TEST_F(HelperManagerTest, AWrongPasswordChangesNothing) {
    MacStandins standins(rootDir(), QStringLiteral("right"));
    ASSERT_NO_FATAL_FAILURE(placeOldCore(QStringLiteral("root:admin"), 06755));
    ASSERT_TRUE(waitForTask(PasswordManager::getInstance().savePassword(QStringLiteral("remembered"))));
    EXPECT_FALSE(install(QStringLiteral("wrong")));
    EXPECT_EQ(bytesOf(corePath), QByteArray("old core"));
    const auto sudo = standins.callsOf(QStringLiteral("sudo"));
    ASSERT_EQ(sudo.size(), 1u);
    EXPECT_TRUE(sudo[0].arguments.endsWith(QStringLiteral("-v")));
    EXPECT_EQ(logs().filter(QStringLiteral("管理员密码未通过验证，未更新 Helper 程序: 管理员密码不正确")).size(), 1)
        << logs().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(waitForTask(PasswordManager::getInstance().getPassword()), std::optional<QString>(QStringLiteral("remembered")));
    EXPECT_TRUE(noHelperTempLeft());
}

// The start-up installs with the remembered password: one that sudo refuses is handed to sudo
// once (each wrong word counts as a failed login of the account), never reaches the root step,
// and is forgotten rather than tried again at every start.
TEST_F(HelperManagerTest, ARememberedPasswordSudoRefusesIsForgotten) {
    MacStandins standins(rootDir(), QStringLiteral("right"));
    ASSERT_NO_FATAL_FAILURE(placeOldCore(QStringLiteral("root:admin"), 06755));
    ASSERT_TRUE(waitForTask(PasswordManager::getInstance().savePassword(QStringLiteral("wrong"))));
    EXPECT_FALSE(install(QStringLiteral("wrong")));
    EXPECT_EQ(waitForTask(PasswordManager::getInstance().getPassword()), std::nullopt);
    const auto sudo = standins.callsOf(QStringLiteral("sudo"));
    ASSERT_EQ(sudo.size(), 1u);
    EXPECT_EQ(sudo[0].arguments,
              (QStringList{"-k", "-S", "-p", QString::fromLatin1(PasswordManager::kSudoPrompt), "-v"}));
}

TEST_F(HelperManagerTest, AMissingAssetFails) {
    PathManager::getInstance().setAssetsRoot(QDir(rootDir()).filePath(QStringLiteral("no-assets")));
    EXPECT_FALSE(install());
    EXPECT_EQ(logs().filter(QStringLiteral("从资源加载或复制 Helper 程序失败: ")).size(), 1);
    EXPECT_FALSE(QFileInfo::exists(corePath));
}

// The shipped core already in place, root's and set-uid, is left as it is: a start with the
// remembered password runs sudo not once. A root core of the shipped size whose bytes differ is
// not the shipped core: the checked root step replaces it.
struct CoreInPlace {
    const char *name;
    bool lastByteChanged;
    friend void PrintTo(const CoreInPlace &c, std::ostream *os) { *os << c.name; }
};

class HelperManagerCoreInPlaceTest : public HelperManagerTest, public ::testing::WithParamInterface<CoreInPlace> {};

TEST_P(HelperManagerCoreInPlaceTest, OnlyTheShippedCoreIsLeftAloneWithoutSudo) {
    const CoreInPlace &c = GetParam();
    const QString password = QStringLiteral("admin-secret");
    MacStandins standins(rootDir(), password);
    ASSERT_TRUE(install());
    if (c.lastByteChanged) {
        QFile core(corePath);
        ASSERT_TRUE(core.open(QIODevice::ReadWrite));
        ASSERT_TRUE(core.seek(assetBytes.size() - 1));
        ASSERT_EQ(core.write(QByteArray(1, char(assetBytes.back() ^ 1))), 1);
        core.close();
        ASSERT_EQ(QFileInfo(corePath).size(), assetBytes.size());
    }
    MacStandins::ask(QStringLiteral("chown"), {QStringLiteral("root:admin"), corePath});
    ASSERT_EQ(::chmod(QFile::encodeName(corePath).constData(), 06755), 0);
    ASSERT_TRUE(waitForTask(PasswordManager::getInstance().savePassword(password)));

    EXPECT_TRUE(install(password));
    const auto sudo = standins.callsOf(QStringLiteral("sudo"));
    if (c.lastByteChanged) {
        ASSERT_EQ(sudo.size(), 2u) << "the password's check, then the root step";
        EXPECT_TRUE(sudo[0].arguments.endsWith(QStringLiteral("-v")));
        EXPECT_EQ(sudo[1].arguments.mid(0, 3), (QStringList{"-k", "-S", SystemTools::instance().sh}));
    } else {
        EXPECT_TRUE(sudo.empty());
    }
    EXPECT_EQ(statOf(corePath), QStringLiteral("root:admin -rwsr-sr-x"));
    EXPECT_EQ(bytesOf(corePath), assetBytes);
}

INSTANTIATE_TEST_SUITE_P(Cores, HelperManagerCoreInPlaceTest,
                         ::testing::Values(CoreInPlace{"TheShippedCore", false},
                                           CoreInPlace{"ShippedSizeWithItsLastByteChanged", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A shipped core that is not the one the app was built with never reaches sudo: the start says
// why and leaves the core in place as it is.
TEST_F(HelperManagerTest, AModifiedShippedCoreIsNeverHandedToRoot) {
    const QString password = QStringLiteral("admin-secret");
    MacStandins standins(rootDir(), password);
    ASSERT_NO_FATAL_FAILURE(placeOldCore(QStringLiteral("root:admin"), 06755));
    const QString app = QDir(rootDir()).filePath(QStringLiteral("app"));
    const QString asset = QDir(app).filePath(QStringLiteral("assets/help/libclash-helper"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(asset).absolutePath()));
    QFile modified(asset);
    ASSERT_TRUE(modified.open(QIODevice::WriteOnly));
    modified.write(assetBytes.left(assetBytes.size() - 1) + char(assetBytes.back() ^ 1));
    modified.close();
    PathManager::getInstance().setAssetsRoot(app);

    EXPECT_FALSE(install(password));
    EXPECT_TRUE(standins.callsOf(QStringLiteral("sudo")).empty());
    EXPECT_EQ(logs().filter(ShippedCore::kModifiedMessage).size(), 1) << logs().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(bytesOf(corePath), QByteArray("old core"));
    EXPECT_EQ(statOf(corePath), QStringLiteral("root:admin -rwsr-sr-x"));
}

// A root step that fails after taking the core's folder leaves it root's with the user's core
// inside. The next start neither writes there as the user nor touches the folder's mode; with the
// remembered password its one checked root step puts the shipped core in place.
TEST_F(HelperManagerTest, AFolderAFailedRootStepTookIsUpdatedByTheRootStepAlone) {
    const QString password = QStringLiteral("admin-secret");
    MacStandins standins(rootDir(), password);
    ASSERT_NO_FATAL_FAILURE(placeOldCore(QStringLiteral("root:root"), 0755));
    qputenv("MACOS_STANDIN_REFUSE", "chown root:admin .libclash-helper.*");
    const bool granted = waitForTask(TunPermission::grant(corePath, password));
    qunsetenv("MACOS_STANDIN_REFUSE");
    ASSERT_FALSE(granted);
    ASSERT_EQ(statOf(coreDir()), QStringLiteral("root:admin drwxr-xr-x"));
    ASSERT_EQ(bytesOf(corePath), QByteArray("old core"));

    // The next start, no password remembered.
    const qsizetype consoleBefore = consoleLines().size();
    PathManager::getInstance().initialize();
    EXPECT_FALSE(install());
    EXPECT_EQ(unixMode(coreDir()), 0755);
    for (const QString &line : consoleLines().mid(consoleBefore))
        EXPECT_FALSE(line.contains(QStringLiteral("设置目录权限")) && line.contains(coreDir())) << line.toStdString();
    EXPECT_EQ(bytesOf(corePath), QByteArray("old core"));
    EXPECT_EQ(logs().filter(QStringLiteral("直接复制 Helper 程序失败，需要管理员权限: ")).size(), 1);
    EXPECT_EQ(standins.callsOf(QStringLiteral("sudo")).size(), 1u) << "the failed grant's alone";

    // The start after it, with the password remembered.
    PathManager::getInstance().initialize();
    EXPECT_TRUE(install(password));
    EXPECT_EQ(bytesOf(corePath), assetBytes);
    EXPECT_EQ(statOf(corePath), QStringLiteral("root:admin -rwsr-sr-x"));
    EXPECT_EQ(statOf(coreDir()), QStringLiteral("root:admin drwxr-xr-x"));
    EXPECT_EQ(coreFolderEntries(), QStringList{QStringLiteral("libclash-helper")});
    EXPECT_EQ(standins.callsOf(QStringLiteral("sudo")).size(), 3u) << "the check and the root step";
}

// On a volume that ignores ownership chown succeeds without effect: the folder root was to take
// stays open to the user, so root stops there, and neither the grant nor the update gives any
// file a right.
class HelperManagerIgnoredOwnershipTest : public HelperManagerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HelperManagerIgnoredOwnershipTest, NothingBecomesRoots) {
    const bool update = GetParam();
    const QString password = QStringLiteral("admin-secret");
    MacStandins standins(rootDir(), password);
    if (update) {
        ASSERT_NO_FATAL_FAILURE(placeOldCore(QStringLiteral("root:admin"), 06755));
    } else {
        ASSERT_NO_FATAL_FAILURE(placeOldCore(QStringLiteral("root:root"), 0755));
    }
    const QString coreBefore = statOf(corePath);
    const QString folderBefore = statOf(coreDir());
    qputenv("MACOS_STANDIN_OWNERSHIP_IGNORED", "1");

    EXPECT_FALSE(update ? install(password) : waitForTask(TunPermission::grant(corePath, password)));
    EXPECT_EQ(bytesOf(corePath), QByteArray("old core"));
    EXPECT_EQ(statOf(corePath), coreBefore);
    EXPECT_EQ(statOf(coreDir()).section(QLatin1Char(' '), 0, 0), folderBefore.section(QLatin1Char(' '), 0, 0));
    EXPECT_EQ(coreFolderEntries(), QStringList{QStringLiteral("libclash-helper")});
    EXPECT_FALSE(logs().filter(QStringLiteral("核心目录未能只归 root 所有")).isEmpty())
        << logs().join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(GrantAndUpdate, HelperManagerIgnoredOwnershipTest, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "Update" : "Grant"); });

// The start-up's update forgets the remembered password only when sudo refused it: not when this
// account may not use sudo, not when sudo could not check it, not when sudo gave no answer in time.
struct SudoAnswerCase {
    const char *name;
    const char *mode; // MACOS_STANDIN_SUDO_MODE
    const char *groups;
    bool hold; // sudo answers only after the check's time is up
    const char *password;
    bool installed;
    bool forgotten;
    const char *said; // the reason logged, or nothing
    friend void PrintTo(const SudoAnswerCase &c, std::ostream *os) { *os << c.name; }
};

class HelperManagerSudoAnswerTest : public HelperManagerTest, public ::testing::WithParamInterface<SudoAnswerCase> {};

TEST_P(HelperManagerSudoAnswerTest, ForgetsOnlyARefusedPassword) {
    const SudoAnswerCase &c = GetParam();
    const QString password = QString::fromUtf8(c.password);
    MacStandins standins(rootDir(), QStringLiteral("right"));
    MacStandins::setSudoMode(QString::fromUtf8(c.mode));
    MacStandins::setGroups(QString::fromUtf8(c.groups));
    ASSERT_NO_FATAL_FAILURE(placeOldCore(QStringLiteral("root:admin"), 06755));
    ASSERT_TRUE(waitForTask(PasswordManager::getInstance().savePassword(password)));

    bool installed = false;
    if (c.hold) {
        VirtualClock clock;
        VirtualClock::Scope scope(clock);
        SudoHold hold(rootDir());
        auto task = HelperManager::getInstance().copyHelperFromAssets(PathManager::getInstance().corePath(), password);
        ASSERT_TRUE(waitUntil([&] { return hold.waiting(); }, 10000));
        clock.advance(60 * 1000);
        ASSERT_TRUE(waitUntil([&] { return task.isReady(); }, 10000));
        installed = waitForTask(task);
    } else {
        installed = install(password);
    }

    EXPECT_EQ(installed, c.installed);
    EXPECT_EQ(bytesOf(corePath), c.installed ? assetBytes : QByteArray("old core"));
    EXPECT_EQ(remembered(), c.forgotten ? std::nullopt : std::optional<QString>(password));
    if (c.said)
        EXPECT_EQ(logs().filter(QStringLiteral("管理员密码未通过验证，未更新 Helper 程序: ") + QString::fromUtf8(c.said)).size(), 1)
            << logs().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(standins.callsOf(QStringLiteral("sudo")).size(), c.installed ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HelperManagerSudoAnswerTest,
    ::testing::Values(SudoAnswerCase{"Right", "", "staff admin", false, "right", true, false, nullptr},
                      SudoAnswerCase{"Wrong", "", "staff admin", false, "wrong", false, true, "管理员密码不正确"},
                      SudoAnswerCase{"NotAllowed", "not-allowed", "staff everyone", false, "right", false, false,
                                     "当前macOS账户不是管理员，无法使用管理员密码，请使用管理员账户"},
                      SudoAnswerCase{"PamError", "pam-error", "staff admin", false, "right", false, false,
                                     "无法验证管理员密码，请稍后重试"},
                      SudoAnswerCase{"Held", "", "staff admin", true, "right", false, false,
                                     "无法验证管理员密码，请稍后重试"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

#include "foundation/AppLogger.h"
#include "settings/SharedPreferencesUtil.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/TestKeychain.h"

#include <QCoroTask>
#include <QCoreApplication>
#include <QProcess>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <memory>

#include <sys/stat.h>

namespace {

using Prefs = SharedPreferencesUtil;

Prefs &prefs() { return Prefs::instance(); }

template<typename T>
T wait(QCoro::Task<T> &&task) {
    return waitForTask(std::move(task));
}

// QCoro::waitFor never returns when the task throws, so the error is caught inside a task.
template<typename T>
bool failsWithPreferencesError(QCoro::Task<T> &&task) {
    auto caught = [](QCoro::Task<T> inner) -> QCoro::Task<bool> {
        try {
            co_await inner;
        } catch (const PreferencesError &) {
            co_return true;
        }
        co_return false;
    };
    return waitForTask(caught(std::move(task)));
}

// Runs this test binary again, filtered to the current test, with extra environment; the child
// knows it is one by RUVENA_PREFS_CHILD. Returns its exit code, output and error output.
struct ChildRun {
    int exitCode = -1;
    QString output;
    QString errors;
};

ChildRun runChild(const QString &role, const QProcessEnvironment &extra) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RUVENA_PREFS_CHILD"), role);
    for (const QString &name : extra.keys())
        env.insert(name, extra.value(name));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name())});
    if (!child.waitForFinished(20000))
        child.kill();
    return {child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1,
            QString::fromUtf8(child.readAllStandardOutput()), QString::fromUtf8(child.readAllStandardError())};
}

QString childRole() { return qEnvironmentVariable("RUVENA_PREFS_CHILD"); }

class SharedPreferencesUtilTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        if (!childRole().isEmpty())
            prefs().resetForTests(qEnvironmentVariable("RUVENA_PREFS_FILE"), qEnvironmentVariable("RUVENA_PREFS_SERVICE"));
    }
    // A fresh store on the same file and keychain service: nothing survives but what was stored.
    void reopen(const QString &service = {}) { prefs().resetForTests(preferencesPath(), service); }
    nlohmann::json fileJson() const { return nlohmann::json::parse(readText(preferencesPath()).toStdString()); }
};

TEST_F(SharedPreferencesUtilTest, AFreshInstallationHoldsNothing) {
    EXPECT_EQ(wait(prefs().getBool(Prefs::kRememberMe)), std::nullopt);
    EXPECT_EQ(wait(prefs().getInt(Prefs::kCurrentApiUrlIndex)), std::nullopt);
    EXPECT_EQ(wait(prefs().getString(Prefs::kToken)), std::nullopt);
    EXPECT_FALSE(wait(prefs().containsKey(Prefs::kEmail)));
    EXPECT_TRUE(wait(prefs().remove(Prefs::kSelectedNode)));
    EXPECT_FALSE(QFile::exists(preferencesPath()));
}

TEST_F(SharedPreferencesUtilTest, TypedValuesSurviveAReopenInAPrivateFile) {
    ASSERT_TRUE(wait(prefs().setInt(Prefs::kCurrentApiUrlIndex, 3)));
    ASSERT_TRUE(wait(prefs().setBool(Prefs::kRememberMe, true)));
    ASSERT_TRUE(wait(prefs().setString(Prefs::kEmail, QStringLiteral("用户@example.com"))));
    ASSERT_TRUE(wait(prefs().setInt(Prefs::kSelectedNode, 9007199254740993)));

    EXPECT_EQ(unixMode(preferencesPath()), 0600);
    const auto json = fileJson();
    EXPECT_TRUE(json["current_api_url_index"].is_number_integer());
    EXPECT_TRUE(json["remember_me"].is_boolean());

    reopen();
    EXPECT_EQ(wait(prefs().getInt(Prefs::kCurrentApiUrlIndex)), 3);
    EXPECT_EQ(wait(prefs().getBool(Prefs::kRememberMe)), true);
    EXPECT_EQ(wait(prefs().getString(Prefs::kEmail)), QStringLiteral("用户@example.com"));
    EXPECT_EQ(wait(prefs().getInt(Prefs::kSelectedNode)), 9007199254740993);

    ASSERT_TRUE(wait(prefs().remove(Prefs::kEmail)));
    reopen();
    EXPECT_FALSE(wait(prefs().containsKey(Prefs::kEmail)));
    EXPECT_TRUE(wait(prefs().containsKey(Prefs::kRememberMe)));
}

TEST_F(SharedPreferencesUtilTest, ReadingAnotherTypeThanWrittenIsAnError) {
    ASSERT_TRUE(wait(prefs().setString(Prefs::kSelectedNodeName, QStringLiteral("7"))));
    ASSERT_TRUE(wait(prefs().setInt(Prefs::kSelectedNode, 1)));
    EXPECT_TRUE(failsWithPreferencesError(prefs().getInt(Prefs::kSelectedNodeName)));
    EXPECT_TRUE(failsWithPreferencesError(prefs().getString(Prefs::kSelectedNode)));
    EXPECT_TRUE(failsWithPreferencesError(prefs().getBool(Prefs::kSelectedNode)));
    EXPECT_TRUE(failsWithPreferencesError(prefs().setInt(Prefs::kToken, 1)));
}

class SharedPreferencesDamagedFileTest : public SharedPreferencesUtilTest,
                                         public ::testing::WithParamInterface<std::string> {};

TEST_P(SharedPreferencesDamagedFileTest, IsKeptAsideAndReadAsEmpty) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(preferencesPath()).absolutePath()));
    QFile file(preferencesPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(GetParam()));
    file.close();

    EXPECT_EQ(wait(prefs().getBool(Prefs::kRememberMe)), std::nullopt);
    EXPECT_EQ(readText(preferencesPath() + ".bad"), QString::fromStdString(GetParam()));
    ASSERT_TRUE(wait(prefs().setBool(Prefs::kRememberMe, false)));
    reopen();
    EXPECT_EQ(wait(prefs().getBool(Prefs::kRememberMe)), false);
}

INSTANTIATE_TEST_SUITE_P(Files, SharedPreferencesDamagedFileTest,
                         ::testing::Values(std::string("{\"remember_me\": tru"),
                                           // Read whole, a value nested this deep overflowed the
                                           // stack at the next write of the file.
                                           "{\"remember_me\":true,\"x\":" + std::string(20000, '[') +
                                               std::string(20000, ']') + "}"),
                         [](const auto &info) { return std::string(info.index == 0 ? "Truncated" : "NestedTooDeep"); });

// A file over the bound is never opened for reading: it is renamed aside whole, no copy of it is
// made, and the preferences start empty. Past its first value it holds NUL bytes (a sparse file),
// which a read would have refused as undecodable and copied.
TEST_F(SharedPreferencesUtilTest, AFileOverTheBoundIsRenamedAsideUnread) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(preferencesPath()).absolutePath()));
    constexpr qint64 kSize = qint64(200) << 20;
    {
        QFile file(preferencesPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"remember_me":true})");
        ASSERT_TRUE(file.resize(kSize));
    }
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(preferencesPath()).constData(), &before), 0);

    EXPECT_EQ(wait(prefs().getBool(Prefs::kRememberMe)), std::nullopt);
    struct stat aside {};
    ASSERT_EQ(::stat(QFile::encodeName(preferencesPath() + ".bad").constData(), &aside), 0);
    EXPECT_EQ(aside.st_ino, before.st_ino);
    EXPECT_EQ(aside.st_size, kSize);
    EXPECT_FALSE(QFile::exists(preferencesPath()));
    bool logged = false;
    for (const QString &line : consoleLines())
        logged = logged || line.contains(QStringLiteral("偏好设置文件过大(%1 字节，上限 %2 字节)，未读取，已移到 ")
                                             .arg(kSize)
                                             .arg(Prefs::kMaxFileBytes));
    EXPECT_TRUE(logged);

    ASSERT_TRUE(wait(prefs().setBool(Prefs::kRememberMe, false)));
    reopen();
    EXPECT_EQ(wait(prefs().getBool(Prefs::kRememberMe)), false);
}

TEST_F(SharedPreferencesUtilTest, AFileAtTheBoundIsRead) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(preferencesPath()).absolutePath()));
    QByteArray text = R"({"remember_me":true})";
    text += QByteArray(Prefs::kMaxFileBytes - text.size(), ' ');
    QFile file(preferencesPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();

    EXPECT_EQ(wait(prefs().getBool(Prefs::kRememberMe)), true);
    EXPECT_FALSE(QFile::exists(preferencesPath() + ".bad"));
}

TEST_F(SharedPreferencesUtilTest, SecretsNeverReachTheFileAndLastTheSessionWithoutAKeychain) {
    ASSERT_TRUE(prefs().sessionOnly());
    ASSERT_TRUE(wait(prefs().setString(Prefs::kEmail, QStringLiteral("a@b"))));
    for (const QString &key : {Prefs::kToken, Prefs::kUserPassword, Prefs::kAdminPassword})
        ASSERT_TRUE(wait(prefs().setString(key, QStringLiteral("secret-") + key)));

    const QString text = readText(preferencesPath());
    EXPECT_FALSE(text.contains(QStringLiteral("secret-")));
    EXPECT_FALSE(text.contains(QStringLiteral("token")));
    EXPECT_EQ(wait(prefs().getString(Prefs::kAdminPassword)), QStringLiteral("secret-admin_password"));
    EXPECT_TRUE(wait(prefs().containsKey(Prefs::kToken)));
    ASSERT_TRUE(wait(prefs().remove(Prefs::kToken)));
    EXPECT_FALSE(wait(prefs().containsKey(Prefs::kToken)));

    reopen();
    EXPECT_EQ(wait(prefs().getString(Prefs::kUserPassword)), std::nullopt);
    EXPECT_EQ(wait(prefs().getString(Prefs::kEmail)), QStringLiteral("a@b"));
}

TEST_F(SharedPreferencesUtilTest, ASecretPutIntoTheFileByHandIsNotReadBack) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(preferencesPath()).absolutePath()));
    QFile file(preferencesPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"token":"planted","email":"a@b"})");
    file.close();

    EXPECT_EQ(wait(prefs().getString(Prefs::kToken)), std::nullopt);
    ASSERT_TRUE(wait(prefs().setBool(Prefs::kRememberMe, true)));
    EXPECT_FALSE(readText(preferencesPath()).contains(QStringLiteral("planted")));
}

// Without a session bus no keychain answers: secrets are kept for the run, with one warning.
TEST_F(SharedPreferencesUtilTest, WithoutAnyKeychainSecretsAreKeptForTheRunWithOneWarning) {
    const QString warning = QStringLiteral("系统钥匙串不可用");
    if (childRole() == QLatin1String("no-keychain")) {
        AppLogger::getInstance().setConsoleSink([](const QString &line) { std::fprintf(stderr, "%s\n", qPrintable(line)); });
        // The keychain never confirmed this removal: a copy may still be in it.
        EXPECT_FALSE(wait(prefs().remove(Prefs::kAdminPassword)));
        EXPECT_TRUE(prefs().sessionOnly());
        ASSERT_TRUE(wait(prefs().setString(Prefs::kToken, QStringLiteral("t1"))));
        ASSERT_TRUE(wait(prefs().setString(Prefs::kUserPassword, QStringLiteral("p1"))));
        EXPECT_TRUE(prefs().sessionOnly());
        EXPECT_EQ(wait(prefs().getString(Prefs::kToken)), QStringLiteral("t1"));
        EXPECT_EQ(wait(prefs().getString(Prefs::kUserPassword)), QStringLiteral("p1"));
        // A secret kept for the run only is gone once removed from the run.
        EXPECT_TRUE(wait(prefs().remove(Prefs::kToken)));
        EXPECT_EQ(wait(prefs().getString(Prefs::kToken)), std::nullopt);
        return;
    }
    const QString service = QStringLiteral("com.tarnel.tarnelg.test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QProcessEnvironment env;
    env.insert(QStringLiteral("RUVENA_PREFS_FILE"), preferencesPath());
    env.insert(QStringLiteral("RUVENA_PREFS_SERVICE"), service);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + rootDir() + "/no-bus");
    const ChildRun child = runChild(QStringLiteral("no-keychain"), env);
    ASSERT_EQ(child.exitCode, 0) << child.output.toStdString() << child.errors.toStdString();
    EXPECT_EQ(child.errors.count(warning), 1) << child.errors.toStdString();
    EXPECT_FALSE(readText(preferencesPath()).contains(QStringLiteral("t1")));
}

class SharedPreferencesKeychainTest : public SharedPreferencesUtilTest {
protected:
    void SetUp() override {
        SharedPreferencesUtilTest::SetUp();
        if (!TestKeychain::available())
            GTEST_SKIP() << "no session bus, so no Secret Service";
        if (childRole().isEmpty())
            _keychain = std::make_unique<TestKeychain>(preferencesPath());
    }
    void TearDown() override {
        _keychain.reset();
        SharedPreferencesUtilTest::TearDown();
    }

    std::unique_ptr<TestKeychain> _keychain;
};

TEST_F(SharedPreferencesKeychainTest, SecretsLandInTheKeychainAndNotInTheFile) {
    ASSERT_TRUE(wait(prefs().setString(Prefs::kToken, QStringLiteral("tok-123"))));
    ASSERT_TRUE(wait(prefs().setString(Prefs::kAdminPassword, QStringLiteral("pa$$ \"word\""))));
    ASSERT_TRUE(wait(prefs().setString(Prefs::kEmail, QStringLiteral("a@b"))));
    EXPECT_FALSE(prefs().sessionOnly());

    EXPECT_EQ(_keychain->lookup(Prefs::kToken), QStringLiteral("tok-123"));
    EXPECT_EQ(_keychain->lookup(Prefs::kAdminPassword), QStringLiteral("pa$$ \"word\""));
    const QString text = readText(preferencesPath());
    EXPECT_FALSE(text.contains(QStringLiteral("tok-123")));
    EXPECT_FALSE(text.contains(QStringLiteral("word")));

    _keychain->reopen();
    EXPECT_EQ(wait(prefs().getString(Prefs::kToken)), QStringLiteral("tok-123"));
    EXPECT_EQ(wait(prefs().getString(Prefs::kUserPassword)), std::nullopt);
    EXPECT_TRUE(wait(prefs().containsKey(Prefs::kAdminPassword)));

    ASSERT_TRUE(wait(prefs().remove(Prefs::kToken)));
    EXPECT_TRUE(wait(prefs().remove(Prefs::kToken)));
    EXPECT_EQ(wait(prefs().getString(Prefs::kToken)), std::nullopt);
    EXPECT_EQ(_keychain->lookup(Prefs::kToken), QString());
}

TEST_F(SharedPreferencesKeychainTest, ValuesAndSecretsSurviveANewProcess) {
    if (childRole() == QLatin1String("write")) {
        ASSERT_TRUE(wait(prefs().setString(Prefs::kUserPassword, QStringLiteral("密码 1"))));
        ASSERT_TRUE(wait(prefs().setInt(Prefs::kCurrentApiUrlIndex, 5)));
        ASSERT_TRUE(wait(prefs().setBool(Prefs::kRememberMe, true)));
        EXPECT_FALSE(prefs().sessionOnly());
        return;
    }
    QProcessEnvironment env;
    env.insert(QStringLiteral("RUVENA_PREFS_FILE"), preferencesPath());
    env.insert(QStringLiteral("RUVENA_PREFS_SERVICE"), _keychain->service());
    const ChildRun child = runChild(QStringLiteral("write"), env);
    ASSERT_EQ(child.exitCode, 0) << child.output.toStdString() << child.errors.toStdString();

    _keychain->reopen();
    EXPECT_EQ(wait(prefs().getString(Prefs::kUserPassword)), QStringLiteral("密码 1"));
    EXPECT_EQ(wait(prefs().getInt(Prefs::kCurrentApiUrlIndex)), 5);
    EXPECT_EQ(wait(prefs().getBool(Prefs::kRememberMe)), true);
}

} // namespace

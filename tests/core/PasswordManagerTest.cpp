#include "core/PasswordManager.h"
#include "support/TestEnvironment.h"
#include "support/TestKeychain.h"
#include "utils/SharedPreferencesUtil.h"

#include <QCoroTask>

#include <memory>

namespace {

template<typename T>
T wait(QCoro::Task<T> &&task) {
    return QCoro::waitFor(std::move(task));
}

// Every case runs once with secrets for the session only and once against the Secret Service.
class PasswordManagerTest : public TestEnvironment, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        if (GetParam()) {
            if (!TestKeychain::available())
                GTEST_SKIP() << "no session bus, so no Secret Service";
            _keychain = std::make_unique<TestKeychain>(preferencesPath());
        }
    }
    void TearDown() override {
        _keychain.reset();
        TestEnvironment::TearDown();
    }

    PasswordManager &passwords() { return PasswordManager::getInstance(); }
    int logged(const QString &text) const {
        int count = 0;
        for (const QString &line : consoleLines())
            count += line.contains(text) ? 1 : 0;
        return count;
    }
    bool anyLineContains(const QString &text) const { return logged(text) > 0; }

    std::unique_ptr<TestKeychain> _keychain;
};

TEST_P(PasswordManagerTest, RemembersValidatesAndForgets) {
    EXPECT_EQ(wait(passwords().getPassword()), std::nullopt);
    EXPECT_EQ(logged(QStringLiteral("未找到保存的密码")), 1);
    EXPECT_FALSE(wait(passwords().hasPassword()));
    EXPECT_FALSE(wait(passwords().validatePassword(QString())));

    ASSERT_TRUE(wait(passwords().savePassword(QStringLiteral("s3cr\"et $x"))));
    EXPECT_EQ(logged(QStringLiteral("密码保存成功")), 1);
    EXPECT_TRUE(wait(passwords().hasPassword()));
    EXPECT_TRUE(wait(passwords().validatePassword(QStringLiteral("s3cr\"et $x"))));
    EXPECT_FALSE(wait(passwords().validatePassword(QStringLiteral("s3cr\"et $"))));
    EXPECT_EQ(wait(passwords().getPassword()), QStringLiteral("s3cr\"et $x"));
    EXPECT_EQ(logged(QStringLiteral("密码获取成功")), 3); // validating reads it too

    ASSERT_TRUE(wait(passwords().changePassword(QStringLiteral("new"))));
    EXPECT_EQ(logged(QStringLiteral("密码已修改")), 1);
    EXPECT_TRUE(wait(passwords().validatePassword(QStringLiteral("new"))));

    ASSERT_TRUE(wait(passwords().removePassword()));
    EXPECT_EQ(logged(QStringLiteral("密码已清除")), 1);
    EXPECT_FALSE(wait(passwords().hasPassword()));
    EXPECT_FALSE(wait(passwords().validatePassword(QStringLiteral("new"))));

    // Nothing stored: removing still succeeds.
    EXPECT_TRUE(wait(passwords().clearPassword()));
    EXPECT_EQ(logged(QStringLiteral("密码已清除")), 2);

    EXPECT_FALSE(anyLineContains(QStringLiteral("s3cr")));
    EXPECT_FALSE(anyLineContains(QStringLiteral("new")));
    EXPECT_FALSE(readText(preferencesPath()).contains(QStringLiteral("s3cr")));
}

TEST_P(PasswordManagerTest, SavingTheEmptyTextIsRefusedButChangingToItIsNot) {
    ASSERT_TRUE(wait(passwords().setPassword(QStringLiteral("kept"))));
    EXPECT_FALSE(wait(passwords().savePassword(QString())));
    EXPECT_EQ(logged(QStringLiteral("尝试保存空密码")), 1);
    EXPECT_EQ(wait(passwords().getPassword()), QStringLiteral("kept"));

    ASSERT_TRUE(wait(passwords().changePassword(QString())));
    EXPECT_FALSE(wait(passwords().hasPassword()));
    const auto stored = wait(passwords().getPassword());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, QString());
}

TEST_P(PasswordManagerTest, ThePasswordOutlivesTheRunOnlyInAKeychain) {
    ASSERT_TRUE(wait(passwords().savePassword(QStringLiteral("persisted"))));
    passwords().resetForTests();
    if (!_keychain) {
        SharedPreferencesUtil::instance().resetForTests(preferencesPath());
        EXPECT_FALSE(wait(passwords().hasPassword()));
        return;
    }
    _keychain->reopen();
    EXPECT_TRUE(wait(passwords().validatePassword(QStringLiteral("persisted"))));
    EXPECT_EQ(_keychain->lookup(SharedPreferencesUtil::kAdminPassword), QStringLiteral("persisted"));
}

TEST_P(PasswordManagerTest, InitializeLogsOnce) {
    EXPECT_FALSE(passwords().initialized());
    wait(passwords().initialize());
    wait(passwords().initialize());
    EXPECT_TRUE(passwords().initialized());
    EXPECT_EQ(logged(QStringLiteral("密码管理器初始化完成")), 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, PasswordManagerTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Keychain" : "SessionOnly"; });

} // namespace

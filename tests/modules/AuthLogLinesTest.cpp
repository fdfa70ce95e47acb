#include "support/AuthPageFixture.h"

// What the sign-in writes to the log of the account it names.

namespace {

// A remembered account is a value from a file: one of a million characters made a log line of a
// megabyte when the page filled it in, and again when it was saved and tried. Each line quotes
// its first 1 000 characters and says how long it was.
TEST_F(AuthTest, ARememberedAccountIsCutInEveryLineThatNamesIt) {
    const QString email = QString(999988, QLatin1Char('a')) + QStringLiteral("@example.com");
    ASSERT_EQ(email.size(), 1000000);
    waitForTask(prefs().setBool(SharedPreferencesUtil::kRememberMe, true));
    waitForTask(prefs().setString(SharedPreferencesUtil::kEmail, email));
    waitForTask(prefs().setString(SharedPreferencesUtil::kUserPassword, kPassword));
    openLogin();
    ASSERT_TRUE(runUntil([&] { return controller()->rememberMe.get(); }));

    const auto lineStartingWith = [](const QString &prefix) {
        const QStringList lines = loggedMessages().filter(QRegularExpression(QStringLiteral("^") + prefix));
        return lines.isEmpty() ? QString() : lines.last();
    };
    EXPECT_EQ(lineStartingWith(QStringLiteral("自动填充登录信息: ")),
              QStringLiteral("自动填充登录信息: ") + email.left(1000) + QStringLiteral("…(共 1000000 字符)"));

    ASSERT_TRUE(clickButton(QStringLiteral("登录")));
    ASSERT_TRUE(signInSettled());
    // The field may hold less than the whole remembered text; whatever it sends is cut the same way.
    for (const QString &prefix : {QStringLiteral("已保存登录信息: "), QStringLiteral("尝试登录: ")}) {
        const QString line = lineStartingWith(prefix);
        EXPECT_TRUE(line.startsWith(prefix + email.left(1000) + QStringLiteral("…(共 "))) << line.left(80).toStdString();
        EXPECT_TRUE(line.endsWith(QStringLiteral(" 字符)"))) << line.right(80).toStdString();
    }
}

} // namespace

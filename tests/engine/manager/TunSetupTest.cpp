#include "engine/manager/ClashManager.h"
#include "settings/PasswordManager.h"
#include "support/CoreFixture.h"
#include "support/EventWait.h"
#include "support/StandinJournal.h"
#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <optional>

namespace {

const QString kSudoPassword = QStringLiteral("right-password");

// How sudo came to read a wrong password without taking it.
struct ReadCase {
    const char *name;
    // sudoers' passwd_tries.
    int passwdTries;
    // False: sudo read the password, then gave no answer within the check's bound.
    bool answersInTime;
    // The password is the remembered one; otherwise it was typed.
    bool remembered;
    TunPasswordCheck check;
    QString lastError;
    bool forgotten;
    friend void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }
};

class TunSetupTest : public CoreFixture, public ::testing::WithParamInterface<ReadCase> {
protected:
    TunSetupTest() : CoreFixture(kSudoPassword) {}
};

// A password sudo has read is never handed to it again in the same switch, however sudo ended:
// asking again after it, stopping at its only try (passwd_tries=1), or giving no answer in time
// after reading it. Each wrong one is a failed login of the account. Only a sudo that never asked
// for it is worth another attempt (ClashManagerTest.TunAttemptsWaitLongerAfterEachFailure).
TEST_P(TunSetupTest, APasswordSudoHasReadIsHandedToItOnce) {
    const ReadCase &c = GetParam();
    manager().resetForTests();
    MacStandins::setPasswdTries(c.passwdTries);
    const QString wrong = QStringLiteral("wrong-password");
    if (c.remembered)
        ASSERT_TRUE(waitForTask(PasswordManager::getInstance().savePassword(wrong)));
    VirtualClock clock;
    VirtualClock::Scope scope(clock);
    std::optional<SudoHold> hold;
    if (!c.answersInTime)
        hold.emplace(rootDir());

    bool done = false;
    bool answer = true;
    auto body = [&]() -> QCoro::Task<void> {
        const std::optional<QString> typed = c.remembered ? std::nullopt : std::optional<QString>(wrong);
        answer = co_await manager().restartClash(true, typed);
        done = true;
    };
    auto run = body();
    // Virtual time keeps pace with real time (sudo and stat are real processes bounded on the
    // same clock), except that once sudo holds a password it has read, the check's bound passes
    // at once; the hold then goes, so that any later run answers.
    QElapsedTimer real;
    real.start();
    qint64 granted = 0;
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        if (hold && hold->waiting()) {
            clock.advance(60000);
            hold.reset();
            continue;
        }
        const qint64 step = real.elapsed() - granted;
        if (!done && step > 0) {
            clock.advance(step);
            granted += step;
        }
    }

    EXPECT_FALSE(answer);
    EXPECT_EQ(manager().tunPasswordCheck(), c.check);
    EXPECT_EQ(manager().lastError(), c.lastError);
    const auto sudo = tools->callsOf(QStringLiteral("sudo"));
    ASSERT_EQ(sudo.size(), 1u) << "sudo's check alone, once";
    EXPECT_EQ(sudo[0].input, wrong.toUtf8() + '\n');
    EXPECT_TRUE(core->received(QStringLiteral("shutdown")).empty());
    const std::optional<QString> stored = waitForTask(PasswordManager::getInstance().getPassword());
    EXPECT_EQ(stored, c.remembered && !c.forgotten ? std::optional<QString>(wrong) : std::nullopt);
}

const QString kRefused = QStringLiteral("管理员密码不正确");
const QString kRememberedRefused = QStringLiteral("保存的管理员密码不正确，已清除，请重新输入");

INSTANTIATE_TEST_SUITE_P(
    Endings, TunSetupTest,
    ::testing::Values(
        ReadCase{"TypedAskedAgainAfterIt", 3, true, false, TunPasswordCheck::givenRefused, kRefused, false},
        ReadCase{"TypedStoppedAtItsOnlyTry", 1, true, false, TunPasswordCheck::givenRefused, kRefused, false},
        ReadCase{"RememberedStoppedAtItsOnlyTry", 1, true, true, TunPasswordCheck::rememberedRefused,
                 kRememberedRefused, true},
        ReadCase{"TypedReadWithoutAnAnswerInTime", 3, false, false, TunPasswordCheck::readUnanswered,
                 PasswordManager::kUncheckedMessage, false},
        ReadCase{"RememberedReadWithoutAnAnswerInTime", 3, false, true, TunPasswordCheck::readUnanswered,
                 PasswordManager::kUncheckedMessage, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

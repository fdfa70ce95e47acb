#include "engine/manager/TunSetup.h"

#include "engine/manager/ClashManagerCommon.h"
#include "engine/manager/CoreProfileWriter.h"
#include "engine/manager/CoreStartStop.h"
#include "engine/manager/CoreState.h"
#include "engine/manager/PasswordsInUse.h"
#include "engine/process/CoreRootInstall.h"
#include "engine/process/ShippedCore.h"
#include "engine/service/ClashService.h"
#include "foundation/Clock.h"
#include "foundation/PathManager.h"
#include "settings/PasswordManager.h"

using namespace clash_manager;

QCoro::Task<bool> TunSetup::check() {
    try {
        QString corePath = PathManager::getInstance().getClashCorePath();
        const bool permitted = co_await ClashService::getInstance().checkTunPermission(std::move(corePath));
        if (permitted) {
            logger().info(QStringLiteral("核心已有 TUN 所需权限"));
            co_return true;
        }
    } catch (const std::exception &) {
    }
    co_return false;
}

QCoro::Task<bool> TunSetup::ensure(QString password) {
    PasswordsInUse held(_state.lastError);
    held.hold(password);
    try {
        auto &service = ClashService::getInstance();
        const QString corePath = PathManager::getInstance().getClashCorePath();
        const bool permitted = co_await service.checkTunPermission(corePath);
        if (permitted) {
            logger().info(QStringLiteral("核心已有 TUN 所需权限"));
            co_return true;
        }
        logger().info(QStringLiteral("设置核心 TUN 权限"));
        const bool granted = co_await service.setTunPermission(corePath, password);
        if (!granted) {
            logger().error(QStringLiteral("设置 TUN 权限失败"));
            co_return false;
        }
        co_return true;
    } catch (const std::exception &e) {
        const QString text =
            AppLogger::getInstance().masked(QStringLiteral("确保 TUN 权限失败: %1").arg(errorText(e)));
        logger().error(text);
        throw ManagerError(text);
    }
}

// Makes sure the core executable may open the TUN device, restarting the core around the
// permission change; up to kAttempts attempts with growing pauses.
QCoro::Task<bool> TunSetup::grantAroundRestart(bool tunMode, std::optional<QString> password,
                                                    PasswordsInUse &held) {
    for (int n = 1; n <= kAttempts; ++n) {
        const Attempt outcome = co_await attempt(n, tunMode, password, held);
        if (outcome == Attempt::succeeded)
            co_return true;
        if (outcome == Attempt::gaveUp)
            co_return false;
        if (_state.lastError.contains(QStringLiteral("StreamSink is bound to a stream")))
            co_await closeStuckService();
        if (n < kAttempts) {
            logger().info(QStringLiteral("将在 %1 秒后重试...").arg(_state.timings.tunRetryUnitMs * n / 1000));
            co_await Clock::instance().sleep(_state.timings.tunRetryUnitMs * n);
        }
    }
    _state.lastError = QStringLiteral("在macOS下设置TUN模式失败，超过最大重试次数");
    logger().error(_state.lastError);
    co_return false;
}

QCoro::Task<TunSetup::Attempt> TunSetup::attempt(int number, bool tunMode, std::optional<QString> password,
                                                           PasswordsInUse &held) {
    auto &service = ClashService::getInstance();
    std::optional<QString> secret = std::move(password);
    try {
        const bool permitted = co_await check();
        if (permitted) {
            logger().info(QStringLiteral("macOS环境下已有TUN权限，无需重新设置"));
            co_return Attempt::succeeded;
        }
        logger().info(QStringLiteral("macOS环境下设置TUN权限... (尝试 %1/%2)").arg(number).arg(kAttempts));
        bool remembered = false;
        if (!secret || secret->isEmpty()) {
            auto &passwords = PasswordManager::getInstance();
            const bool stored = co_await passwords.hasPassword();
            if (stored) {
                secret = co_await passwords.getPassword();
                held.hold(secret);
                remembered = true;
            }
        }
        if (!secret || secret->isEmpty()) {
            _state.lastError = QStringLiteral("TUN模式需要管理员权限，请提供管理员密码");
            logger().error(_state.lastError);
            co_return Attempt::gaveUp;
        }
        // Root installs only the core the app was built with: a modified one ends the switch
        // before sudo is asked and before the running core is stopped.
        if (!ShippedCore::assetIntact()) {
            _state.lastError = ShippedCore::kModifiedMessage;
            logger().error(_state.lastError);
            co_return Attempt::gaveUp;
        }
        auto vetting = passwordAccepted(*secret, remembered);
        const bool accepted = co_await std::move(vetting);
        if (!accepted) {
            if (_state.tunPasswordCheck == TunPasswordCheck::unanswered)
                throw ManagerError(PasswordManager::kUncheckedMessage);
            logger().error(_state.lastError);
            co_return Attempt::gaveUp;
        }

        logger().info(QStringLiteral("停止现有的Clash服务..."));
        _state.setListenersStarted(false);
        co_await CoreStartStop::shutDownCore();
        co_await Clock::instance().sleep(_state.timings.tunStopPauseMs);

        const bool granted = co_await ensure(*secret);
        if (!granted) {
            // Root refuses a core folder reached through a link below the home, and would refuse
            // it again at every attempt: the switch says why instead.
            if (!CoreRootInstall::folderAsExpected(PathManager::getInstance().getClashCorePath())) {
                _state.lastError = CoreRootInstall::kUnexpectedFolderMessage;
                logger().error(_state.lastError);
                co_return Attempt::gaveUp;
            }
            throw ManagerError(QStringLiteral("设置TUN权限失败"));
        }

        co_await Clock::instance().sleep(_state.timings.tunStartPauseMs);
        logger().info(QStringLiteral("重新初始化ClashService..."));
        co_await service.initialize();
        logger().info(QStringLiteral("启动Clash服务..."));
        const bool started = co_await CoreStartStop::startCore();
        if (!started)
            throw ManagerError(QStringLiteral("启动Clash服务失败"));

        logger().info(QStringLiteral("更新Clash配置..."));
        const bool loaded = co_await _profile.load(tunMode, false, std::nullopt, std::nullopt);
        if (!loaded)
            throw ManagerError(QStringLiteral("更新配置失败: %1").arg(_state.lastError));

        if (!_state.isRunning) {
            logger().info(QStringLiteral("Clash未运行，启动Clash监听器..."));
            const bool listening = co_await _startStop.startListeners();
            if (!listening) {
                _state.lastError = QStringLiteral("启动Clash监听器失败");
                logger().error(_state.lastError);
                co_return Attempt::gaveUp;
            }
        }
        logger().info(QStringLiteral("macOS下TUN模式设置成功"));
        co_return Attempt::succeeded;
    } catch (const std::exception &e) {
        _state.lastError = errorText(e);
        logger().error(QStringLiteral("在macOS下设置TUN模式失败 (尝试 %1/%2): %3")
                           .arg(number)
                           .arg(kAttempts)
                           .arg(_state.lastError));
    }
    co_return Attempt::failed;
}

QCoro::Task<bool> TunSetup::passwordAccepted(QString password, bool remembered) {
    if (_state.tunPasswordCheck == TunPasswordCheck::accepted)
        co_return true;
    auto checking = PasswordManager::checkWithSudo(password);
    const PasswordManager::SudoAnswer answer = co_await std::move(checking);
    switch (answer) {
    case PasswordManager::SudoAnswer::accepted:
        _state.tunPasswordCheck = TunPasswordCheck::accepted;
        co_return true;
    case PasswordManager::SudoAnswer::refused:
        if (remembered) {
            // It would fail every later need too, each time a failed login: it goes, and the next
            // need asks the user.
            auto forgetting = PasswordManager::getInstance().forgetRefused(password);
            co_await std::move(forgetting);
            _state.tunPasswordCheck = TunPasswordCheck::rememberedRefused;
            _state.lastError = QStringLiteral("保存的管理员密码不正确，已清除，请重新输入");
        } else {
            _state.tunPasswordCheck = TunPasswordCheck::givenRefused;
            _state.lastError =
                PasswordManager::unreadableBySudo(password).value_or(QStringLiteral("管理员密码不正确"));
        }
        co_return false;
    case PasswordManager::SudoAnswer::notAdministrator:
        _state.tunPasswordCheck = TunPasswordCheck::notAdministrator;
        _state.lastError = PasswordManager::kNotAdministratorMessage;
        co_return false;
    case PasswordManager::SudoAnswer::readUnanswered:
        // Not refused, but read: another attempt would hand it to sudo again, and if it is wrong,
        // each time is a failed login of the account.
        _state.tunPasswordCheck = TunPasswordCheck::readUnanswered;
        _state.lastError = PasswordManager::kUncheckedMessage;
        co_return false;
    case PasswordManager::SudoAnswer::unanswered:
        break;
    }
    // sudo never asked for it: worth another attempt.
    _state.tunPasswordCheck = TunPasswordCheck::unanswered;
    co_return false;
}

// A core whose writer got stuck is closed completely before the next attempt.
QCoro::Task<void> TunSetup::closeStuckService() {
    logger().warning(QStringLiteral("检测到StreamSink错误，将在重试前完全关闭服务"));
    _state.setListenersStarted(false);
    try {
        co_await CoreStartStop::shutDownCore();
        co_await Clock::instance().sleep(_state.timings.streamSinkPauseMs);
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("关闭服务时发生错误: %1").arg(errorText(e)));
    }
}

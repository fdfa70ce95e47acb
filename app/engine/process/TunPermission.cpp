#include "engine/process/TunPermission.h"

#include "engine/process/CoreRootInstall.h"
#include "engine/process/ProcessManager.h"
#include "engine/process/ShippedCore.h"
#include "foundation/AppLogger.h"
#include "foundation/CommandRunner.h"
#include "foundation/ErrorText.h"
#include "foundation/SystemTools.h"

#include <QStringList>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace TunPermission {

namespace {

using Json = nlohmann::ordered_json;

AppLogger &logger() {
    return AppLogger::getInstance();
}

} // namespace

bool carriesTheRights(const QString &ownersAndMode) {
    // "root:admin -rwsr-xr-x": the owner's execute position must carry the set-uid bit.
    const QString owners = ownersAndMode.section(QLatin1Char(' '), 0, 0);
    const QString mode = ownersAndMode.section(QLatin1Char(' '), 1, 1);
    return owners == QLatin1String("root:admin") && mode.size() >= 4 && mode.at(3) == QLatin1Char('s');
}

QCoro::Task<QString> ownersAndMode(QString path) {
    CommandSpec spec;
    spec.program = SystemTools::instance().stat;
    spec.arguments = QStringList{QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), path};
    spec.timeoutMs = ProcessManager::getInstance().timings().command;
    const CommandResult result = co_await CommandRunner::instance().run(spec);
    if (!result.started())
        throw std::runtime_error(result.startError.toStdString());
    co_return result.exitCode == 0 ? result.outputText().trimmed() : QString();
}

QCoro::Task<bool> check(QString corePath) {
    try {
        logger().info(QStringLiteral("检查TUN模式权限，核心路径: ") + corePath);
        const QString stat = co_await ownersAndMode(corePath);
        if (!carriesTheRights(stat)) {
            logger().warning(QStringLiteral("核心没有TUN所需权限，需要设置"));
            co_return false;
        }
        // The rights belong to the core they were given with: an earlier version is installed anew.
        if (!ShippedCore::matches(corePath)) {
            logger().warning(QStringLiteral("核心不是随应用提供的版本，需要重新设置TUN权限"));
            co_return false;
        }
        logger().info(QStringLiteral("核心已有TUN所需权限"));
        co_return true;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("检查TUN权限失败: ") + errorText(e));
        co_return false;
    }
}

QCoro::Task<bool> grant(QString corePath, QString password) {
    try {
        logger().info(QStringLiteral("设置TUN模式权限，核心路径: ") + corePath);
        // Whatever lies at the core path now is not trusted: root replaces it with the shipped core.
        const Json result = co_await CoreRootInstall::run(corePath, std::move(password));
        if (result.value("success", false))
            logger().info(QStringLiteral("使用密码设置TUN模式权限成功"));
        else if (CoreRootInstall::refusedAsModified(result))
            logger().error(QStringLiteral("使用密码设置TUN模式权限失败: ") + ShippedCore::kModifiedMessage);
        else if (CoreRootInstall::refusedForItsFolder(result))
            logger().error(QStringLiteral("使用密码设置TUN模式权限失败: ") + CoreRootInstall::kUnexpectedFolderMessage);
        else
            logger().error(QStringLiteral("使用密码设置TUN模式权限失败: ") +
                           QString::fromStdString(result.value("error", std::string())));
        co_return co_await check(corePath);
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("设置TUN模式权限失败: ") + errorText(e));
        co_return false;
    }
}

} // namespace TunPermission

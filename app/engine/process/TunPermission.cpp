#include "engine/process/TunPermission.h"

#include "engine/process/CoreRootInstall.h"
#include "engine/process/ProcessManager.h"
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

// Whether stat reports the core as root:admin and set-uid; throws when stat cannot be run.
QCoro::Task<bool> carriesTheRights(QString corePath) {
    CommandSpec spec;
    spec.program = SystemTools::instance().stat;
    spec.arguments = QStringList{QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), corePath};
    spec.timeoutMs = ProcessManager::getInstance().timings().command;
    const CommandResult result = co_await CommandRunner::instance().run(spec);
    if (!result.started())
        throw std::runtime_error(result.startError.toStdString());
    // "root:admin -rwsr-xr-x": the owner's execute position must carry the set-uid bit.
    const QString output = result.outputText().trimmed();
    const QString owners = output.section(QLatin1Char(' '), 0, 0);
    const QString mode = output.section(QLatin1Char(' '), 1, 1);
    co_return owners == QLatin1String("root:admin") && mode.size() >= 4 && mode.at(3) == QLatin1Char('s');
}

} // namespace

QCoro::Task<bool> check(QString corePath) {
    try {
        logger().info(QStringLiteral("检查TUN模式权限，核心路径: ") + corePath);
        const bool ready = co_await carriesTheRights(corePath);
        if (ready)
            logger().info(QStringLiteral("核心已有TUN所需权限"));
        else
            logger().warning(QStringLiteral("核心没有TUN所需权限，需要设置"));
        co_return ready;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("检查TUN权限失败: ") + errorText(e));
        co_return false;
    }
}

QCoro::Task<bool> isGranted(QString corePath) {
    try {
        co_return co_await carriesTheRights(std::move(corePath));
    } catch (const std::exception &) {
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

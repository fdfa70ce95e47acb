#include "engine/process/TunPermission.h"

#include "engine/process/ProcessManager.h"
#include "foundation/AppLogger.h"
#include "foundation/CommandRunner.h"
#include "foundation/ErrorText.h"
#include "foundation/SystemTools.h"

#include <QFile>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace TunPermission {

namespace {

using Json = nlohmann::ordered_json;

AppLogger &logger() {
    return AppLogger::getInstance();
}

// One shell word whatever the path holds: double quotes, with \ " $ ` escaped.
QString shellQuoted(const QString &value) {
    QString out;
    out.reserve(value.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : value) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"') || c == QLatin1Char('$') || c == QLatin1Char('`'))
            out += QLatin1Char('\\');
        out += c;
    }
    out += QLatin1Char('"');
    return out;
}

} // namespace

QCoro::Task<bool> check(QString corePath) {
    try {
        logger().info(QStringLiteral("检查TUN模式权限，核心路径: ") + corePath);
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
        const bool ready = owners == QLatin1String("root:admin") && mode.size() >= 4 && mode.at(3) == QLatin1Char('s');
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

QCoro::Task<bool> grant(QString corePath, QString password) {
    try {
        logger().info(QStringLiteral("设置TUN模式权限，核心路径: ") + corePath);
        QString refusal;
        struct stat info {};
        if (::lstat(QFile::encodeName(corePath).constData(), &info) != 0)
            refusal = QStringLiteral("核心文件不存在");
        else if (S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode))
            refusal = QStringLiteral("核心路径不是普通文件");
        else if (info.st_uid != ::geteuid() && info.st_uid != 0)
            refusal = QStringLiteral("核心文件不属于当前用户");
        if (!refusal.isEmpty()) {
            logger().error(QStringLiteral("使用密码设置TUN模式权限失败: ") + refusal);
            co_return false;
        }
        const QString path = shellQuoted(corePath);
        const QString command = QStringLiteral("chown root:admin ") + path + QStringLiteral("; chmod +sx ") + path;
        const QStringList arguments{QStringLiteral("-c"), command};
        const Json result =
            co_await ProcessManager::getInstance().runCommand(arguments, SystemTools::instance().sh, true, password);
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

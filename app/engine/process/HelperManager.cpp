#include "engine/process/HelperManager.h"

#include "engine/process/CoreRootInstall.h"
#include "engine/process/ProcessManager.h"
#include "engine/process/ShippedCore.h"
#include "engine/process/TunPermission.h"
#include "foundation/AppLogger.h"
#include "foundation/PathManager.h"
#include "settings/PasswordManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

AppLogger &logger() {
    return AppLogger::getInstance();
}

QString systemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Why the core path must not be written as the user, or an empty text. Only a regular file of
// ours in a directory of ours is replaced.
QString refusalFor(const QString &corePath) {
    struct stat info {};
    const QString dir = QFileInfo(corePath).absolutePath();
    if (::lstat(QFile::encodeName(dir).constData(), &info) != 0)
        return dir + QStringLiteral(": ") + systemError();
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return dir + QStringLiteral(" 不是当前用户的目录");
    if (::lstat(QFile::encodeName(corePath).constData(), &info) != 0)
        return errno == ENOENT ? QString() : corePath + QStringLiteral(": ") + systemError();
    if (S_ISLNK(info.st_mode))
        return corePath + QStringLiteral(" 是符号链接");
    if (!S_ISREG(info.st_mode))
        return corePath + QStringLiteral(" 不是普通文件");
    if (info.st_uid != ::geteuid())
        return corePath + QStringLiteral(" 不属于当前用户");
    return {};
}

// Writes beside the target and renames over it: the old executable, even a running one, stays
// whole until the new one takes its name.
bool installAtomically(const QByteArray &bytes, const QString &target, QString *error) {
    QByteArray temp = QFile::encodeName(QFileInfo(target).absolutePath() + QStringLiteral("/.") +
                                        QFileInfo(target).fileName() + QStringLiteral(".XXXXXX"));
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        *error = systemError();
        return false;
    }
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    const bool ok = written == bytes.size() && ::fchmod(fd, S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH) == 0;
    if (::close(fd) != 0 || !ok || ::rename(temp.constData(), QFile::encodeName(target).constData()) != 0) {
        *error = systemError();
        ::unlink(temp.constData());
        return false;
    }
    return true;
}

// The owners a root step gives the core's folder and the core.
const QString kTakenByRoot = QStringLiteral("root:admin ");

// stat's owners and mode of path, or empty when there is no such file or stat cannot tell.
QCoro::Task<QString> ownersAndModeOrEmpty(QString path) {
    try {
        co_return co_await TunPermission::ownersAndMode(std::move(path));
    } catch (const std::exception &) {
        co_return QString();
    }
}

QString commandFailure(const QString &prefix, const ProcessManager::Json &result) {
    return prefix + QString::number(result.value("exitCode", -1)) + QStringLiteral("\n标准输出: ") +
           QString::fromStdString(result.value("stdout", std::string())) + QStringLiteral("\n错误输出: ") +
           QString::fromStdString(result.value("stderr", std::string(result.value("error", std::string()))));
}

} // namespace

HelperManager &HelperManager::getInstance() {
    static HelperManager instance;
    return instance;
}

QCoro::Task<bool> HelperManager::copyHelperFromAssets(QString targetDir, std::optional<QString> password) {
    auto &paths = PathManager::getInstance();
    QString corePath;
    QString assetPath;
    try {
        if (!QDir().mkpath(targetDir))
            throw std::runtime_error(("无法创建目录 " + targetDir).toStdString());
        corePath = paths.getClashCorePath();
        assetPath = ShippedCore::assetPath();
        logger().info(QStringLiteral("正在从资源目录加载 Helper 程序: ") + assetPath);
        logger().info(QStringLiteral("目标路径: ") + corePath);
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("从资源复制 Helper 程序失败: ") + QString::fromUtf8(e.what()));
        co_return false;
    }

    try {
        // Only the core the app was built with is installed, by the user or by root. The asset is
        // looked at as every file that should hold it: a FIFO there would block the start for
        // good, a link to an endless device would read until memory runs out.
        const ShippedCore::Read asset = ShippedCore::read(assetPath);
        if (asset.status == ShippedCore::Read::Status::missing || asset.status == ShippedCore::Read::Status::failed)
            throw std::runtime_error(asset.error.toStdString());
        if (!asset.shipped()) {
            logger().error(QStringLiteral("从资源加载或复制 Helper 程序失败: ") + ShippedCore::kModifiedMessage +
                           QStringLiteral(" (") + asset.error + QStringLiteral(")"));
            co_return false;
        }

        // The shipped core already in place with the rights TUN mode gave it stays as it is: no
        // root step, no password asked of sudo.
        const QString coreDir = QFileInfo(corePath).absolutePath();
        const QString coreStat = co_await ownersAndModeOrEmpty(corePath);
        if (TunPermission::carriesTheRights(coreStat) && ShippedCore::matches(corePath)) {
            logger().info(QStringLiteral("Helper 程序已是随应用提供的版本并具备TUN权限，无需更新"));
            co_return true;
        }
        // A core of the user's own in a folder of the user's is replaced as the user, password or
        // not. Whatever a root step has taken (the folder, the core: root:admin, which nothing
        // else in the user's data gives) is updated by the root step alone, which also repairs
        // what a root step that failed half-way left behind.
        const QString dirStat = co_await ownersAndModeOrEmpty(coreDir);
        const bool rootsFolder = dirStat.startsWith(kTakenByRoot);
        const bool rootsCore = coreStat.startsWith(kTakenByRoot);
        if (!rootsFolder && !rootsCore) {
            QString error = refusalFor(corePath);
            if (error.isEmpty() && installAtomically(asset.bytes, corePath, &error)) {
                logger().info(QStringLiteral("成功复制 Helper 程序到目标目录（无需管理员权限）"));
                co_return true;
            }
            logger().warning(QStringLiteral("直接复制 Helper 程序失败，需要管理员权限: ") + error);
            co_return false;
        }
        if (!password || password->isEmpty()) {
            logger().warning(QStringLiteral("直接复制 Helper 程序失败，需要管理员权限: ") +
                             (rootsFolder ? coreDir : corePath) + QStringLiteral(" 属于 root"));
            co_return false;
        }

        // The password is checked before root runs anything: a wrong one handed to the root step
        // and then to a check would count twice against the account at every start.
        auto checking = PasswordManager::checkWithSudo(*password);
        const PasswordManager::SudoAnswer answer = co_await std::move(checking);
        if (answer != PasswordManager::SudoAnswer::accepted) {
            logger().error(QStringLiteral("管理员密码未通过验证，未更新 Helper 程序: ") +
                           PasswordManager::answerText(answer, QStringLiteral("管理员密码不正确")));
            // A remembered password that sudo refuses is forgotten rather than tried at every start.
            if (answer == PasswordManager::SudoAnswer::refused) {
                auto forgetting = PasswordManager::getInstance().forgetRefused(*password);
                co_await std::move(forgetting);
            }
            co_return false;
        }
        logger().info(QStringLiteral("使用管理员权限复制 Helper 程序到目标目录: ") + assetPath + QStringLiteral(" -> ") +
                      corePath);
        const auto installed = co_await CoreRootInstall::run(corePath, *password);
        if (CoreRootInstall::refusedAsModified(installed)) {
            logger().error(QStringLiteral("使用管理员权限复制 Helper 程序失败: ") + ShippedCore::kModifiedMessage);
            co_return false;
        }
        if (!installed.value("success", false)) {
            logger().error(commandFailure(QStringLiteral("使用管理员权限复制 Helper 程序失败，退出码: "), installed));
            co_return false;
        }
        logger().info(QStringLiteral("成功复制 Helper 程序到目标目录并设置执行权限"));
        co_return true;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("从资源加载或复制 Helper 程序失败: ") + QString::fromUtf8(e.what()));
        co_return false;
    }
}

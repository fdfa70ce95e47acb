#include "engine/process/HelperManager.h"

#include "engine/process/ProcessManager.h"
#include "foundation/AppLogger.h"
#include "foundation/CommandRunner.h"
#include "foundation/PathManager.h"
#include "foundation/SystemTools.h"
#include "settings/PasswordManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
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

// Why the core path must not be written, or an empty text. Only a regular file of ours (or of
// root, once TUN mode has made it set-uid) in a directory of ours is replaced.
QString refusalFor(const QString &corePath, bool rootOwnedAllowed) {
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
    if (info.st_uid != ::geteuid() && !(rootOwnedAllowed && info.st_uid == 0))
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

QString commandFailure(const QString &prefix, const ProcessManager::Json &result) {
    return prefix + QString::number(result.value("exitCode", -1)) + QStringLiteral("\n标准输出: ") +
           QString::fromStdString(result.value("stdout", std::string())) + QStringLiteral("\n错误输出: ") +
           QString::fromStdString(result.value("stderr", std::string(result.value("error", std::string()))));
}

// The owners and mode an installed core had, to be given to the one that replaces it.
struct Rights {
    QString owners; // "owner:group"
    QString mode;   // octal, for chmod
};

// "-rwsr-xr-x" → "4755". Nothing when the text is not a mode of a regular file.
std::optional<QString> octalMode(const QString &symbolic) {
    if (symbolic.size() != 10 || symbolic.at(0) != QLatin1Char('-'))
        return std::nullopt;
    int mode = 0;
    // Per class (owner, group, others): read, write, then execute with its special bit.
    const int specialBits[] = {04000, 02000, 01000};
    const QChar specialLetters[] = {QLatin1Char('s'), QLatin1Char('s'), QLatin1Char('t')};
    for (int cls = 0; cls < 3; ++cls) {
        const QString part = symbolic.mid(1 + 3 * cls, 3);
        const int shift = 3 * (2 - cls);
        if (part.at(0) == QLatin1Char('r'))
            mode |= 4 << shift;
        else if (part.at(0) != QLatin1Char('-'))
            return std::nullopt;
        if (part.at(1) == QLatin1Char('w'))
            mode |= 2 << shift;
        else if (part.at(1) != QLatin1Char('-'))
            return std::nullopt;
        const QChar x = part.at(2);
        if (x == QLatin1Char('x') || x == specialLetters[cls])
            mode |= 1 << shift;
        if (x == specialLetters[cls] || x == specialLetters[cls].toUpper())
            mode |= specialBits[cls];
        else if (x != QLatin1Char('x') && x != QLatin1Char('-'))
            return std::nullopt;
    }
    // Whatever the old file lacked, the core must stay executable.
    mode |= 0111;
    return QString::number(mode, 8);
}

// The owners and mode of the installed core as the system reports them, or nothing when there
// is no core yet or the answer cannot be read.
QCoro::Task<std::optional<Rights>> rightsOf(QString corePath) {
    struct stat info {};
    if (::lstat(QFile::encodeName(corePath).constData(), &info) != 0)
        co_return std::nullopt;
    CommandSpec spec{SystemTools::instance().stat, {QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), corePath},
                     std::nullopt, static_cast<int>(ProcessManager::getInstance().timings().command)};
    const CommandResult result = co_await CommandRunner::instance().run(std::move(spec));
    const QString output = result.outputText().trimmed();
    const QString owners = output.section(QLatin1Char(' '), 0, 0);
    const std::optional<QString> mode = octalMode(output.section(QLatin1Char(' '), 1, 1));
    if (!result.succeeded() || !owners.contains(QLatin1Char(':')) || !mode) {
        logger().warning(QStringLiteral("无法读取 Helper 程序原有的所有者和权限: ") + output + result.errorText().trimmed());
        co_return std::nullopt;
    }
    co_return Rights{owners, *mode};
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
        assetPath = paths.assetPath(QStringLiteral("assets/help/") + QFileInfo(corePath).fileName());
        logger().info(QStringLiteral("正在从资源目录加载 Helper 程序: ") + assetPath);
        logger().info(QStringLiteral("目标路径: ") + corePath);
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("从资源复制 Helper 程序失败: ") + QString::fromUtf8(e.what()));
        co_return false;
    }

    try {
        QFile asset(assetPath);
        if (!asset.open(QIODevice::ReadOnly))
            throw std::runtime_error((assetPath + ": " + asset.errorString()).toStdString());
        const QByteArray bytes = asset.readAll();

        const auto temp =
            std::make_unique<QTemporaryDir>(QDir(paths.tempDir()).filePath(QStringLiteral("pelko_helperXXXXXX")));
        if (!temp->isValid())
            throw std::runtime_error(temp->errorString().toStdString());
        const QString tempFile = temp->filePath(QFileInfo(corePath).fileName());
        QFile staging(tempFile);
        if (!staging.open(QIODevice::WriteOnly) || staging.write(bytes) != bytes.size())
            throw std::runtime_error((tempFile + ": " + staging.errorString()).toStdString());
        staging.close();
        staging.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        logger().info(QStringLiteral("已将 Helper 程序保存到临时目录: ") + tempFile);

        if (!password || password->isEmpty()) {
            QString error = refusalFor(corePath, false);
            if (error.isEmpty() && installAtomically(bytes, corePath, &error)) {
                logger().info(QStringLiteral("成功复制 Helper 程序到目标目录（无需管理员权限）"));
                co_return true;
            }
            logger().warning(QStringLiteral("直接复制 Helper 程序失败，需要管理员权限: ") + error);
            co_return false;
        }

        if (const QString refusal = refusalFor(corePath, true); !refusal.isEmpty()) {
            logger().error(QStringLiteral("拒绝使用管理员权限复制 Helper 程序: ") + refusal);
            co_return false;
        }
        logger().info(QStringLiteral("使用管理员权限复制 Helper 程序到目标目录: ") + tempFile + QStringLiteral(" -> ") +
                      corePath);
        // The core being replaced may be root's and set-uid (TUN), or the user's own: the new one
        // gets the same, or TUN would be lost and, once the password is gone, no update possible.
        const std::optional<Rights> rights = co_await rightsOf(corePath);
        // Root copies into a fresh name beside the core, makes it executable and renames it over
        // the core; sudo gets each step as an argument list and the password on standard input.
        const QString staged = QFileInfo(corePath).absolutePath() + QStringLiteral("/.") +
                               QFileInfo(corePath).fileName() + QLatin1Char('.') +
                               QUuid::createUuid().toString(QUuid::Id128).left(12) + QStringLiteral(".new");
        auto &processes = ProcessManager::getInstance();
        const auto &tools = SystemTools::instance();

        const QStringList copyArguments{tempFile, staged};
        const auto copied = co_await processes.runCommand(copyArguments, tools.cp, true, password);
        if (!copied.value("success", false)) {
            logger().error(commandFailure(QStringLiteral("使用管理员权限复制 Helper 程序失败，退出码: "), copied));
            QFile::remove(staged);
            // A remembered password that sudo refuses is forgotten rather than tried at every start.
            auto forgetting = PasswordManager::getInstance().forgetIfRefused(*password);
            co_await std::move(forgetting);
            co_return false;
        }
        const QStringList chmodArguments{QStringLiteral("+x"), staged};
        const auto executable = co_await processes.runCommand(chmodArguments, tools.chmod, true, password);
        if (!executable.value("success", false)) {
            logger().error(commandFailure(QStringLiteral("设置 Helper 程序执行权限失败，退出码: "), executable));
            QFile::remove(staged);
            co_return false;
        }
        const QStringList moveArguments{QStringLiteral("-f"), staged, corePath};
        const auto moved = co_await processes.runCommand(moveArguments, tools.mv, true, password);
        if (!moved.value("success", false)) {
            logger().error(commandFailure(QStringLiteral("替换 Helper 程序失败，退出码: "), moved));
            QFile::remove(staged);
            co_return false;
        }
        if (rights) {
            // The owner first: a change of owner may clear the set-uid bit, which the mode puts back.
            const QStringList chownArguments{rights->owners, corePath};
            const auto owned = co_await processes.runCommand(chownArguments, tools.chown, true, password);
            bool restored = owned.value("success", false);
            if (restored) {
                const QStringList modeArguments{rights->mode, corePath};
                const auto moded = co_await processes.runCommand(modeArguments, tools.chmod, true, password);
                restored = moded.value("success", false);
                if (!restored)
                    logger().error(commandFailure(QStringLiteral("恢复 Helper 程序权限失败，退出码: "), moded));
            } else {
                logger().error(commandFailure(QStringLiteral("恢复 Helper 程序所有者失败，退出码: "), owned));
            }
            if (!restored)
                co_return false;
            logger().info(QStringLiteral("已恢复 Helper 程序原有的所有者和权限: ") + rights->owners + QLatin1Char(' ') +
                          rights->mode);
        }
        logger().info(QStringLiteral("成功复制 Helper 程序到目标目录并设置执行权限"));
        co_return true;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("从资源加载或复制 Helper 程序失败: ") + QString::fromUtf8(e.what()));
        co_return false;
    }
}

#include "foundation/PathManager.h"

#include "foundation/AppIdentity.h"
#include "foundation/AppLogger.h"
#include "foundation/FileUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUuid>

#include <stdexcept>

#include <pwd.h>
#include <unistd.h>

namespace {


struct GeoFile {
    const char *asset;
    const char *target;
};
constexpr GeoFile kGeoFiles[] = {
    {"assets/dep/geoip.dat", "GeoIP.dat"},
    {"assets/dep/geosite.dat", "GeoSite.dat"},
    {"assets/dep/GeoLite2-ASN.mmdb", "GeoLite2-ASN.mmdb"},
    {"assets/dep/geoip.metadb", "Geoip.metadb"},
};

void print(const QString &line) {
    AppLogger::printConsole(line);
}

} // namespace

PathManager &PathManager::getInstance() {
    static PathManager instance;
    return instance;
}

void PathManager::initialize() {
    _basePath = applicationSupportPath();
    _tempDir = _platformTempOverride.isEmpty() ? QDir::tempPath() : _platformTempOverride;
    print(QStringLiteral("macos: 使用系统支持目录作为基础路径: ") + _basePath);
    createDirectories();
}

QString PathManager::applicationSupportPath() const {
    if (!_platformSupportOverride.isEmpty())
        return _platformSupportOverride;
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dataHome.isEmpty())
        throw std::runtime_error("无法获取应用支持目录");
    return QDir(dataHome).filePath(kAppIdentifier);
}

bool PathManager::hasDataDirectory() const {
    return !_basePath.isEmpty() && QDir::isAbsolutePath(_basePath);
}

void PathManager::createDirectories() {
    if (!hasDataDirectory()) {
        print(QStringLiteral("数据目录未初始化，不创建数据目录"));
        return;
    }
    // Only the client reads its data: settings, logs, the profile with every node's credentials.
    // The core's folder is made private when it is created and is the installer's after that:
    // TUN mode makes it root's (root:admin 755), and only root's own step may change it then.
    const auto prepare = [](const QString &path, bool onlyWhenCreated) {
        QDir dir(path);
        const bool existed = dir.exists();
        if (!existed && !dir.mkpath(QStringLiteral("."))) {
            print(QStringLiteral("设置目录权限失败: ") + path + QStringLiteral(", 错误: 无法创建目录"));
            return;
        }
        if (existed && onlyWhenCreated)
            return;
        if (!FileUtils::makePrivateDirectory(path)) {
            print(QStringLiteral("设置目录权限失败: ") + path + QStringLiteral(", 错误: 无法设置权限"));
            return;
        }
        print(QStringLiteral("设置目录权限 700: ") + path);
    };
    for (const QString &path : {configPath(), logPath(), tempPath(), mihomoPath(), mihomoConfigPath()})
        prepare(path, false);
    prepare(corePath(), true);

    // The system's temporary directory is shared by everybody: create it if needed, never touch its mode.
    if (!QDir(_tempDir).exists() && !QDir().mkpath(_tempDir))
        print(QStringLiteral("设置目录权限失败: ") + _tempDir + QStringLiteral(", 错误: 无法创建目录"));
    print(QStringLiteral("创建 socks 目录: ") + _tempDir);

    prepare(pidPath(), false);
    print(QStringLiteral("创建 pid 目录: ") + pidPath());
}

void PathManager::initializeDataFiles() {
    QDir().mkpath(mihomoPath());
    QStringList failures;
    for (const GeoFile &geo : kGeoFiles) {
        const QString asset = QString::fromLatin1(geo.asset);
        const QString target = QDir(mihomoPath()).filePath(QString::fromLatin1(geo.target));
        if (QFileInfo::exists(target)) {
            print(QStringLiteral("文件已存在: ") + target);
            continue;
        }
        QString error;
        if (FileUtils::copyFileAtomically(assetPath(asset), target, &error)) {
            print(QStringLiteral("复制文件成功: ") + asset + QStringLiteral(" -> ") + target);
        } else {
            const QString line = QStringLiteral("复制文件失败: ") + asset + QStringLiteral(" -> ") + target +
                                 QStringLiteral(", 错误: ") + error;
            print(line);
            failures << line;
        }
    }
    print(QStringLiteral("初始化数据文件完成"));
    if (!failures.isEmpty())
        throw std::runtime_error(failures.join(QStringLiteral("; ")).toStdString());
}

void PathManager::cleanTempFiles() {
    // Never let an unset data directory turn "temp" into a relative path of whatever the
    // working directory happens to be.
    if (!hasDataDirectory())
        throw std::runtime_error("数据目录未初始化，拒绝清理临时文件");
    const QString temp = tempPath();
    if (!QFileInfo(temp).isDir())
        return;
    const QFileInfoList entries =
        QDir(temp).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        bool removed;
        if (entry.isSymLink() || !entry.isDir())
            removed = QFile::remove(entry.absoluteFilePath());
        else
            removed = QDir(entry.absoluteFilePath()).removeRecursively();
        if (!removed)
            throw std::runtime_error(("无法删除: " + entry.absoluteFilePath()).toStdString());
    }
}

QString PathManager::join(std::initializer_list<QString> parts) const {
    QString path = _basePath;
    for (const QString &part : parts)
        path = path.isEmpty() ? part : QDir(path).filePath(part);
    return path;
}

QString PathManager::configPath() const { return join({QStringLiteral("configs")}); }
QString PathManager::getConfigFilePath() const { return join({QStringLiteral("configs"), QStringLiteral("app_config.json")}); }
QString PathManager::logPath() const { return join({QStringLiteral("logs")}); }
QString PathManager::tempPath() const { return join({QStringLiteral("temp")}); }
QString PathManager::corePath() const { return join({QStringLiteral("core")}); }
QString PathManager::getClashCorePath() const { return join({QStringLiteral("core"), QStringLiteral("libclash-helper")}); }
QString PathManager::mihomoPath() const { return join({QStringLiteral("mihomo")}); }
QString PathManager::mihomoConfigPath() const { return join({QStringLiteral("mihomo"), QStringLiteral("profiles")}); }
QString PathManager::pidPath() const { return join({QStringLiteral("pid")}); }

QString PathManager::getSocketPath() const {
    return QDir(_tempDir).filePath(QStringLiteral("pelko_") + QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                   QStringLiteral(".sock"));
}

QString PathManager::accountHome() const {
    if (!_accountHomeOverride.isEmpty())
        return _accountHomeOverride;
    const passwd *entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? QFile::decodeName(entry->pw_dir) : QString();
}

QString PathManager::assetPath(const QString &relative) const {
    // The assets folder sits beside the binaries; a test binary one folder down finds it too.
    QStringList roots;
    if (!_assetsRootOverride.isEmpty()) {
        roots << _assetsRootOverride;
    } else {
        const QString appDir = QCoreApplication::applicationDirPath();
        roots << appDir << QDir(appDir).filePath(QStringLiteral(".."));
    }
    for (const QString &root : roots) {
        const QString candidate = QDir::cleanPath(QDir(root).filePath(relative));
        if (QFileInfo::exists(candidate))
            return candidate;
    }
    return QDir::cleanPath(QDir(roots.first()).filePath(relative));
}

void PathManager::setPlatformDirectories(const QString &applicationSupport, const QString &temp) {
    _platformSupportOverride = applicationSupport;
    _platformTempOverride = temp;
}

void PathManager::setAccountHome(const QString &home) {
    _accountHomeOverride = home;
}

void PathManager::setAssetsRoot(const QString &dirHoldingAssets) {
    _assetsRootOverride = dirHoldingAssets;
}

void PathManager::resetForTests() {
    *this = PathManager();
}

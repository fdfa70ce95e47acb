#include "foundation/FileUtils.h"

#include "foundation/AppLogger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {
constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
}

bool FileUtils::writeBytesAtomically(const QString &path, const QByteArray &bytes, QString *error) {
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir(parent).exists() && !QDir().mkpath(parent)) {
        if (error)
            *error = QStringLiteral("无法创建目录 ") + parent;
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() ||
        !file.setPermissions(kPrivateFile) || !file.commit()) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

bool FileUtils::writeFile(const QString &path, const QString &text) {
    QString error;
    if (!writeBytesAtomically(path, text.toUtf8(), &error)) {
        AppLogger::getInstance().errorLog(QStringLiteral("写入文件失败: ") + error, LogType::app);
        return false;
    }
    AppLogger::getInstance().infoLog(QStringLiteral("文件写入成功: ") + path, LogType::app);
    return true;
}

std::optional<QString> FileUtils::readFile(const QString &path) {
    QFile file(path);
    if (!file.exists()) {
        AppLogger::getInstance().warningLog(QStringLiteral("要读取的文件不存在: ") + path, LogType::app);
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        AppLogger::getInstance().errorLog(QStringLiteral("读取文件失败: ") + file.errorString(), LogType::app);
        return std::nullopt;
    }
    return QString::fromUtf8(file.readAll());
}

bool FileUtils::copyFileAtomically(const QString &source, const QString &target, QString *error) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        if (error)
            *error = in.errorString();
        return false;
    }
    return writeBytesAtomically(target, in.readAll(), error);
}

bool FileUtils::makePrivateDirectory(const QString &path) {
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

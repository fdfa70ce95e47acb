#include "foundation/FileUtils.h"

#include "foundation/AppLogger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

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

FileRead FileUtils::readBounded(const QString &path, qint64 maxBytes) {
    FileRead result;
    QFile file(path);
    if (!file.exists())
        return result;
    result.size = QFileInfo(path).size();
    if (result.size > maxBytes) {
        result.status = FileRead::Status::tooLarge;
        return result;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        result.status = FileRead::Status::failed;
        result.error = file.errorString();
        return result;
    }
    result.bytes = file.read(maxBytes + 1);
    if (result.bytes.size() > maxBytes) {
        result.status = FileRead::Status::tooLarge;
        result.size = std::max(result.size, qint64(result.bytes.size()));
        result.bytes.clear();
        return result;
    }
    if (file.error() != QFileDevice::NoError) {
        result.status = FileRead::Status::failed;
        result.error = file.errorString();
        result.bytes.clear();
        return result;
    }
    result.status = FileRead::Status::read;
    result.size = result.bytes.size();
    return result;
}

FileRead FileUtils::readFile(const QString &path, qint64 maxBytes) {
    FileRead result = readBounded(path, maxBytes);
    auto &log = AppLogger::getInstance();
    switch (result.status) {
    case FileRead::Status::missing:
        log.warningLog(QStringLiteral("要读取的文件不存在: ") + path, LogType::app);
        break;
    case FileRead::Status::tooLarge:
        log.errorLog(QStringLiteral("文件过大，未读取: %1 (%2 字节，上限 %3 字节)").arg(path).arg(result.size).arg(maxBytes),
                     LogType::app);
        break;
    case FileRead::Status::failed:
        log.errorLog(QStringLiteral("读取文件失败: ") + result.error, LogType::app);
        break;
    case FileRead::Status::read:
        break;
    }
    return result;
}

QString FileUtils::setAside(const QString &path, SetAside how, QString *error) {
    const QString copy = path + QStringLiteral(".bad");
    if (QFileInfo::exists(copy) && !QFile::remove(copy)) {
        *error = QStringLiteral("无法替换旧的备份 ") + copy;
        return {};
    }
    const bool moved = how == SetAside::byRename ? QFile::rename(path, copy) : QFile::copy(path, copy);
    if (!moved) {
        *error = QStringLiteral("无法备份 ") + path;
        return {};
    }
    QFile::setPermissions(copy, kPrivateFile);
    return copy;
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

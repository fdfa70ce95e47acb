#pragma once

#include <QByteArray>
#include <QString>

// The core executable as the app ships it: its size and SHA-256, taken at build time from the
// asset the app installs. Root gives its rights to a core with exactly these bytes, and a core
// with others (the asset replaced, or an earlier version left at the core path) is not the one
// TUN mode was granted for.
namespace ShippedCore {

qint64 size();
// Lower-case hexadecimal, as shasum prints it.
QString sha256();

// What a look at a file that should hold the shipped core found.
struct Read {
    enum class Status { shipped, missing, notRegular, otherBytes, failed };
    Status status = Status::missing;
    QByteArray bytes; // the shipped core's bytes, when read() found them
    QString error;    // why the file is not the shipped core, for the log
    bool shipped() const { return status == Status::shipped; }
};

// The file at path, when it is the shipped core: a regular file reached without following a
// symbolic link (a FIFO or a device there is never read), whose size is looked at before
// anything is read, and of which no more than the shipped size is read. Every look at a file
// that should hold the shipped core goes through here.
Read read(const QString &path);
// Whether path holds the shipped core; the same look as read(), without keeping the bytes.
bool matches(const QString &path);

// Where the app's own copy of the core lies in its assets.
QString assetPath();
// Whether the asset the app installs is still the core it was built with.
bool assetIntact();

// What the user is told when the asset is not.
inline const QString kModifiedMessage = QStringLiteral("应用自带的核心程序已被修改，为安全起见未安装，请重新安装应用");

} // namespace ShippedCore

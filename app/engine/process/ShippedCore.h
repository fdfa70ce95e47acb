#pragma once

#include <QString>

// The core executable as the app ships it: its size and SHA-256, taken at build time from the
// asset the app installs. Root gives its rights to a core with exactly these bytes, and a core
// with others (the asset replaced, or an earlier version left at the core path) is not the one
// TUN mode was granted for.
namespace ShippedCore {

qint64 size();
// Lower-case hexadecimal, as shasum prints it.
QString sha256();

// Whether path names a regular file (a symbolic link is not followed) with the shipped size and
// digest. Reads nothing more than the shipped size; false when the file cannot be read.
bool matches(const QString &path);
// Whether the asset the app installs is still the core it was built with.
bool assetIntact();

// What the user is told when the asset is not.
inline const QString kModifiedMessage = QStringLiteral("应用自带的核心程序已被修改，为安全起见未安装，请重新安装应用");

} // namespace ShippedCore

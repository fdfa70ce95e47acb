#include "engine/process/ShippedCore.h"

#include "ShippedCoreDigest.h"
#include "foundation/PathManager.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ShippedCore {

namespace {

QString systemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The one open of a file that should hold the shipped core. The bytes are kept only when asked
// for: a check of the core in place needs its digest, not a copy of it.
Read look(const QString &path, bool keepBytes) {
    Read result;
    // No link is followed, and a FIFO or device at the name is never opened for a blocking read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        result.status = errno == ENOENT ? Read::Status::missing
                        : errno == ELOOP ? Read::Status::notRegular
                                         : Read::Status::failed;
        result.error = result.status == Read::Status::notRegular ? path + QStringLiteral(" 是符号链接")
                                                                  : path + QStringLiteral(": ") + systemError();
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result.status = Read::Status::failed;
        result.error = path + QStringLiteral(": ") + systemError();
    } else if (!S_ISREG(info.st_mode)) {
        result.status = Read::Status::notRegular;
        result.error = path + QStringLiteral(" 不是普通文件");
    } else if (info.st_size != shipped_core::kSize) {
        result.status = Read::Status::otherBytes;
        result.error = path + QStringLiteral(" 的大小 (%1 字节) 不是应用构建时的 %2 字节").arg(info.st_size).arg(shipped_core::kSize);
    } else {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (keepBytes)
            result.bytes.reserve(shipped_core::kSize);
        char buffer[64 * 1024];
        qint64 total = 0;
        ssize_t n = 0;
        // One byte past the shipped size is enough to tell that the file grew meanwhile.
        while (total <= shipped_core::kSize) {
            n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            total += n;
            hash.addData(QByteArrayView(buffer, n));
            if (keepBytes && total <= shipped_core::kSize)
                result.bytes.append(buffer, n);
        }
        if (n < 0) {
            result.status = Read::Status::failed;
            result.error = path + QStringLiteral(": ") + systemError();
        } else if (total != shipped_core::kSize || hash.result().toHex() != QByteArray(shipped_core::kSha256)) {
            result.status = Read::Status::otherBytes;
            result.error = path + QStringLiteral(" 的内容与应用构建时的不同");
        } else {
            result.status = Read::Status::shipped;
        }
        if (!result.shipped())
            result.bytes.clear();
    }
    ::close(fd);
    return result;
}

} // namespace

qint64 size() {
    return shipped_core::kSize;
}

QString sha256() {
    return QString::fromLatin1(shipped_core::kSha256);
}

Read read(const QString &path) {
    return look(path, true);
}

bool matches(const QString &path) {
    return look(path, false).shipped();
}

QString assetPath() {
    auto &paths = PathManager::getInstance();
    return paths.assetPath(QStringLiteral("assets/help/") + QFileInfo(paths.getClashCorePath()).fileName());
}

bool assetIntact() {
    return matches(assetPath());
}

} // namespace ShippedCore

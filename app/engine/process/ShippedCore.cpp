#include "engine/process/ShippedCore.h"

#include "ShippedCoreDigest.h"
#include "foundation/PathManager.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ShippedCore {

qint64 size() {
    return shipped_core::kSize;
}

QString sha256() {
    return QString::fromLatin1(shipped_core::kSha256);
}

bool matches(const QString &path) {
    // No link is followed, and a FIFO or device at the name is never opened for a blocking read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    bool same = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == shipped_core::kSize;
    if (same) {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        char buffer[64 * 1024];
        qint64 total = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                same = n == 0;
                break;
            }
            total += n;
            if (total > shipped_core::kSize) {
                same = false;
                break;
            }
            hash.addData(QByteArrayView(buffer, n));
        }
        same = same && total == shipped_core::kSize &&
               hash.result().toHex() == QByteArray(shipped_core::kSha256);
    }
    ::close(fd);
    return same;
}

bool assetIntact() {
    auto &paths = PathManager::getInstance();
    const QString name = QFileInfo(paths.getClashCorePath()).fileName();
    return matches(paths.assetPath(QStringLiteral("assets/help/") + name));
}

} // namespace ShippedCore

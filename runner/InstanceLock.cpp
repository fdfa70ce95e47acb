#include "runner/InstanceLock.h"

#include "app/foundation/AppIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

QString InstanceLock::defaultPath() {
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir(QDir(dataHome).filePath(kAppIdentifier)).filePath(QStringLiteral("instance.lock"));
}

InstanceLock::InstanceLock(QString path) : _path(std::move(path)) {}

InstanceLock::~InstanceLock() {
    if (_fd >= 0)
        ::close(_fd);
}

bool InstanceLock::tryLock() {
    if (_fd >= 0)
        return true;
    const QString folder = QFileInfo(_path).absolutePath();
    if (!QFileInfo::exists(folder)) {
        // The App's data folder holds the account's nodes and secrets: only the user may enter.
        QDir().mkpath(folder);
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // Close-on-exec: the core and every other child must not inherit the lock and outlive us with it.
    const QByteArray encoded = QFile::encodeName(_path);
    _fd = ::open(encoded.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (_fd < 0) {
        _error = QStringLiteral("cannot open %1: %2").arg(_path, QString::fromLocal8Bit(std::strerror(errno)));
        return true;
    }
    int rc;
    do {
        rc = ::flock(_fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return true;
    const int failure = errno;
    ::close(_fd);
    _fd = -1;
    if (failure == EWOULDBLOCK)
        return false;
    // A lock that cannot be taken for another reason gates nothing either.
    _error = QStringLiteral("cannot lock %1: %2").arg(_path, QString::fromLocal8Bit(std::strerror(failure)));
    return true;
}

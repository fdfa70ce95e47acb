#include "runner/InstanceLock.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

int mode(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

TEST(InstanceLockTest, OneHolderAtATimeAndFreedWithItsHolder) {
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("com.tarnel.tarnelg"));
    const QString path = QDir(folder).filePath(QStringLiteral("instance.lock"));
    {
        InstanceLock first(path);
        ASSERT_TRUE(first.tryLock());
        EXPECT_TRUE(first.errorString().isEmpty());
        EXPECT_EQ(mode(folder), 0700);

        InstanceLock second(path);
        EXPECT_FALSE(second.tryLock());
        // Another process is refused too (flock is per open file, not per process).
        EXPECT_EQ(QProcess::execute(QStringLiteral("flock"), {QStringLiteral("-n"), path, QStringLiteral("true")}), 1);
    }
    InstanceLock third(path);
    EXPECT_TRUE(third.tryLock());
}

TEST(InstanceLockTest, AnExistingFolderKeepsItsMode) {
    QTemporaryDir dir;
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                          QFileDevice::ReadGroup | QFileDevice::ExeGroup);
    InstanceLock lock(dir.filePath(QStringLiteral("instance.lock")));
    ASSERT_TRUE(lock.tryLock());
    EXPECT_EQ(mode(dir.path()), 0750);
}

TEST(InstanceLockTest, ALockFileThatCannotBeOpenedGatesNothingAndSaysWhy) {
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("elsewhere"));
    const QString path = dir.filePath(QStringLiteral("instance.lock"));
    ASSERT_TRUE(QFile::link(target, path));
    InstanceLock lock(path);
    EXPECT_TRUE(lock.tryLock());
    EXPECT_FALSE(lock.errorString().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(target));
}

TEST(InstanceLockTest, TheDefaultIsInTheAppsDataFolder) {
    EXPECT_TRUE(InstanceLock::defaultPath().endsWith(QStringLiteral("/com.tarnel.tarnelg/instance.lock")));
}

} // namespace

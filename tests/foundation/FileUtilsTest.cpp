#include "foundation/FileUtils.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

using FileUtilsTest = TestEnvironment;

void write(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

ino_t inodeOf(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(FileUtilsTest, WriteCreatesParentsAndReadReturnsTheText) {
    const QString path = rootDir() + "/a/b/c/app_config.json";
    ASSERT_TRUE(FileUtils::writeFile(path, QStringLiteral("{\"名字\":1}")));
    const FileRead read = FileUtils::readFile(path, 100);
    EXPECT_EQ(read.status, FileRead::Status::read);
    EXPECT_EQ(QString::fromUtf8(read.bytes), QStringLiteral("{\"名字\":1}"));
    EXPECT_EQ(unixMode(path), 0600);
}

TEST_F(FileUtilsTest, AWriteReplacesTheFileWholeInsteadOfTruncatingIt) {
    const QString path = rootDir() + "/settings.json";
    ASSERT_TRUE(FileUtils::writeFile(path, QStringLiteral("old contents")));
    // A reader that opened the old file keeps seeing it whole: the new text arrives by rename,
    // so no moment exists at which the file is empty or half written.
    QFile reader(path);
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    ASSERT_TRUE(FileUtils::writeFile(path, QStringLiteral("new")));
    EXPECT_EQ(reader.readAll(), QByteArray("old contents"));
    EXPECT_EQ(FileUtils::readFile(path, 100).bytes, QByteArray("new"));
    EXPECT_EQ(QDir(rootDir()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("settings.json")});
}

TEST_F(FileUtilsTest, ReadingAMissingFileIsAWarningNotAnError) {
    EXPECT_EQ(FileUtils::readFile(rootDir() + "/missing.json", 100).status, FileRead::Status::missing);
    ASSERT_EQ(consoleLines().size(), 1);
    EXPECT_TRUE(consoleLines().first().contains(QStringLiteral("[WARNING] [APP] 要读取的文件不存在: ")));
}

TEST_F(FileUtilsTest, AFileOverTheBoundIsRefusedUnreadAndLogged) {
    const QString path = rootDir() + "/big.json";
    write(path, QByteArray(10, 'x'));
    EXPECT_EQ(FileUtils::readBounded(path, 10).bytes, QByteArray(10, 'x'));

    write(path, QByteArray(11, 'x'));
    const FileRead over = FileUtils::readFile(path, 10);
    EXPECT_EQ(over.status, FileRead::Status::tooLarge);
    EXPECT_EQ(over.size, 11);
    EXPECT_TRUE(over.bytes.isEmpty());
    ASSERT_EQ(consoleLines().size(), 1);
    EXPECT_TRUE(consoleLines().first().contains(QStringLiteral("[ERROR] [APP] 文件过大，未读取: ") + path +
                                                QStringLiteral(" (11 字节，上限 10 字节)")));
}

// A device has no size to look at beforehand; the read stops one byte past the bound.
TEST_F(FileUtilsTest, AnEndlessFileIsRefusedAfterOneByteOverTheBound) {
    const FileRead endless = FileUtils::readBounded(QStringLiteral("/dev/zero"), 1024);
    EXPECT_EQ(endless.status, FileRead::Status::tooLarge);
    EXPECT_EQ(endless.size, 1025);
    EXPECT_TRUE(endless.bytes.isEmpty());
}

TEST_F(FileUtilsTest, SetAsideRenamesOrCopiesOverAnOlderCopy) {
    const QString path = rootDir() + "/app_config.json";
    write(path + ".bad", "older");
    write(path, "first");
    const ino_t inode = inodeOf(path);
    QString error;
    EXPECT_EQ(FileUtils::setAside(path, FileUtils::SetAside::byRename, &error), path + ".bad");
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(inodeOf(path + ".bad"), inode);
    EXPECT_EQ(readText(path + ".bad"), QStringLiteral("first"));
    EXPECT_EQ(unixMode(path + ".bad"), 0600);

    write(path, "second");
    EXPECT_EQ(FileUtils::setAside(path, FileUtils::SetAside::byCopy, &error), path + ".bad");
    EXPECT_EQ(readText(path), QStringLiteral("second"));
    EXPECT_EQ(readText(path + ".bad"), QStringLiteral("second"));
    EXPECT_EQ(unixMode(path + ".bad"), 0600);

    EXPECT_EQ(FileUtils::setAside(rootDir() + "/missing.json", FileUtils::SetAside::byRename, &error), QString());
    EXPECT_FALSE(error.isEmpty());
}

} // namespace

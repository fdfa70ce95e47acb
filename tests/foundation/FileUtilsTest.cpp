#include "foundation/FileUtils.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFileInfo>

namespace {

using FileUtilsTest = TestEnvironment;

TEST_F(FileUtilsTest, WriteCreatesParentsAndReadReturnsTheText) {
    const QString path = rootDir() + "/a/b/c/app_config.json";
    ASSERT_TRUE(FileUtils::writeFile(path, QStringLiteral("{\"名字\":1}")));
    EXPECT_EQ(FileUtils::readFile(path), QStringLiteral("{\"名字\":1}"));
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
    EXPECT_EQ(FileUtils::readFile(path), QStringLiteral("new"));
    EXPECT_EQ(QDir(rootDir()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("settings.json")});
}

TEST_F(FileUtilsTest, ReadingAMissingFileIsAWarningNotAnError) {
    EXPECT_EQ(FileUtils::readFile(rootDir() + "/missing.json"), std::nullopt);
    ASSERT_EQ(consoleLines().size(), 1);
    EXPECT_TRUE(consoleLines().first().contains(QStringLiteral("[WARNING] [APP] 要读取的文件不存在: ")));
}

} // namespace

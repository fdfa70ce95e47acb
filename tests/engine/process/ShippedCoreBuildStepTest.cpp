// The build steps that put the shipped core into the asset bundle (cmake/PlaceShippedCore.cmake,
// cmake/CopyAssets.cmake), run as the build runs them: the digest the App is built with is taken
// from the bytes placed, whatever lay at the asset before, and no second step may write there.

#include "support/QtPrinters.h"
#include "support/TestEnvironment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <utime.h>

namespace {

struct StepRun {
    int exitCode = -1;
    QString output;
};

StepRun runScript(const char *script, const QStringList &definitions) {
    const QString cmake = QStandardPaths::findExecutable(QStringLiteral("cmake"));
    EXPECT_FALSE(cmake.isEmpty()) << "cmake, which built this test, is on the PATH";
    QStringList arguments;
    for (const QString &definition : definitions)
        arguments << QStringLiteral("-D") + definition;
    arguments << QStringLiteral("-P") << QStringLiteral(RUVENA_SOURCE_DIR "/cmake/") + QString::fromLatin1(script);
    QProcess step;
    step.setProcessChannelMode(QProcess::MergedChannels);
    step.start(cmake, arguments);
    EXPECT_TRUE(step.waitForFinished(60000));
    return {step.exitStatus() == QProcess::NormalExit ? step.exitCode() : -1, QString::fromUtf8(step.readAll())};
}

QByteArray bytesOf(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Sets a file's times to an hour before now, so that a rewrite shows without waiting for the clock.
void age(const QString &path) {
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    const struct utimbuf times {info.st_atime - 3600, info.st_mtime - 3600};
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
}

qint64 mtimeOf(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_mtime) : -1;
}

class ShippedCoreBuildStepTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        core = QDir(rootDir()).filePath(QStringLiteral("build/tools/libclash-helper"));
        asset = QDir(rootDir()).filePath(QStringLiteral("build/assets/help/libclash-helper"));
        header = QDir(rootDir()).filePath(QStringLiteral("build/generated/ShippedCoreDigest.h"));
        ASSERT_NO_FATAL_FAILURE(write(core, kCore));
    }
    StepRun place() const {
        return runScript("PlaceShippedCore.cmake",
                         {QStringLiteral("CORE=") + core, QStringLiteral("ASSET=") + asset, QStringLiteral("OUT=") + header});
    }
    // The header states the size and digest of these bytes.
    void expectHeaderFor(const QByteArray &bytes) const {
        const QString text = readText(header);
        EXPECT_TRUE(text.contains(QStringLiteral("kSize = %1;").arg(bytes.size()))) << text.toStdString();
        const QString digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        EXPECT_TRUE(text.contains(QStringLiteral("kSha256 = \"%1\";").arg(digest))) << text.toStdString();
    }

    const QByteArray kCore = "\x7f" "ELF the core as built";
    QString core;
    QString asset;
    QString header;
};

// What lay at the asset before the build: nothing, bytes of an earlier core restored with an
// older time (which a step keyed on times left with the earlier digest), or a link.
struct BeforeTheBuild {
    const char *name;
    std::function<void(const QString &asset, const QString &dir)> plant;
    friend void PrintTo(const BeforeTheBuild &c, std::ostream *os) { *os << c.name; }
};

class ShippedCorePlaceTest : public ShippedCoreBuildStepTest, public ::testing::WithParamInterface<BeforeTheBuild> {};

TEST_P(ShippedCorePlaceTest, TheDigestIsOfTheBytesPlaced) {
    const QString elsewhere = QDir(rootDir()).filePath(QStringLiteral("elsewhere"));
    ASSERT_NO_FATAL_FAILURE(write(elsewhere, "someone else's file"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(asset).absolutePath()));
    GetParam().plant(asset, rootDir());

    const StepRun run = place();
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_FALSE(QFileInfo(asset).isSymLink());
    EXPECT_EQ(bytesOf(asset), kCore);
    expectHeaderFor(kCore);
    EXPECT_EQ(bytesOf(elsewhere), QByteArray("someone else's file"));
}

INSTANTIATE_TEST_SUITE_P(
    Assets, ShippedCorePlaceTest,
    ::testing::Values(BeforeTheBuild{"Nothing", [](auto, auto) {}},
                      BeforeTheBuild{"AnEarlierCoreRestoredWithAnOlderTime",
                                     [](auto asset, auto) {
                                         write(asset, "\x7f" "ELF an earlier core");
                                         age(asset);
                                     }},
                      BeforeTheBuild{"ALinkToAnotherFile",
                                     [](auto asset, auto dir) {
                                         ASSERT_TRUE(QFile::link(QDir(dir).filePath(QStringLiteral("elsewhere")), asset));
                                     }}),
    [](const auto &info) { return std::string(info.param.name); });

// A build after one that changed nothing rewrites neither the asset nor the header, so nothing
// that includes the header is built again; a core with other bytes rewrites both.
TEST_F(ShippedCoreBuildStepTest, OnlyOtherBytesRewriteTheAssetAndTheHeader) {
    ASSERT_EQ(place().exitCode, 0);
    age(asset);
    age(header);
    const qint64 assetTime = mtimeOf(asset);
    const qint64 headerTime = mtimeOf(header);
    age(core);
    ASSERT_EQ(place().exitCode, 0);
    EXPECT_EQ(mtimeOf(asset), assetTime);
    EXPECT_EQ(mtimeOf(header), headerTime);

    const QByteArray rebuilt = "\x7f" "ELF the core rebuilt";
    ASSERT_NO_FATAL_FAILURE(write(core, rebuilt));
    ASSERT_EQ(place().exitCode, 0);
    EXPECT_EQ(bytesOf(asset), rebuilt);
    expectHeaderFor(rebuilt);
    EXPECT_GT(mtimeOf(header), headerTime);
}

// A core in the source tree's asset bundle would be copied over the one the App's build placed:
// the build stops and says why, and the placed core is left as it was.
TEST_F(ShippedCoreBuildStepTest, ACoreInTheSourceAssetsStopsTheBuild) {
    ASSERT_EQ(place().exitCode, 0);
    const QString source = QDir(rootDir()).filePath(QStringLiteral("source/assets"));
    ASSERT_NO_FATAL_FAILURE(write(QDir(source).filePath(QStringLiteral("dep/geoip.dat")), "geo"));
    const QStringList copy{QStringLiteral("FROM=") + source, QStringLiteral("TO=") + QFileInfo(QFileInfo(asset).absolutePath()).absolutePath(),
                           QStringLiteral("CORE=help/libclash-helper")};

    const StepRun clean = runScript("CopyAssets.cmake", copy);
    ASSERT_EQ(clean.exitCode, 0) << clean.output.toStdString();
    EXPECT_EQ(bytesOf(QDir(rootDir()).filePath(QStringLiteral("build/assets/dep/geoip.dat"))), QByteArray("geo"));

    ASSERT_NO_FATAL_FAILURE(write(QDir(source).filePath(QStringLiteral("help/libclash-helper")), "a core in the source"));
    const StepRun refused = runScript("CopyAssets.cmake", copy);
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(refused.output.contains(QStringLiteral("the shipped core is placed by the App's build")))
        << refused.output.toStdString();
    EXPECT_EQ(bytesOf(asset), kCore);
    expectHeaderFor(kCore);
}

} // namespace

#include "engine/process/HelperManager.h"
#include "engine/process/ShippedCore.h"
#include "support/CoreRootInstallFixture.h"
#include "support/EventWait.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// What root reads of the shipped core while another process of the user swaps it: root copies
// no more than the shipped size and one byte, reads no link and nothing but a regular file, and
// takes the digest of its own copy, so that only the shipped bytes copied by root get the rights.
namespace {

// The case patterns of the user's hook for the command root is about to run.
const QString kBeforeRootsFirstCommand = QStringLiteral("''");
const QString kAtTheCopy = QStringLiteral("*'\"$shipped\"'*'\"$staged\"'*");
const QString kAtTheDigest = QStringLiteral("*'/shasum\"'*");

class CoreRootAssetCopyTest : public CoreRootInstallFixture {
protected:
    void TearDown() override {
        if (!feederPid.isEmpty())
            ::kill(static_cast<pid_t>(feederPid.toLongLong()), SIGTERM);
        CoreRootInstallFixture::TearDown();
    }

    // A shell line that replaces the shipped core, as the user may, with what make makes at
    // "<asset>.new".
    QString replaceAsset(const QString &make) const {
        return make.arg(assetPath) + QStringLiteral(" && mv -fT '%1.new' '%1'").arg(assetPath);
    }
    QString userCopyOfTheShippedCore() {
        const QString copy = QDir(userDir).filePath(QStringLiteral("shipped-copy"));
        userFile(copy, shipped);
        return copy;
    }

    // Nothing but the core that was in place, as it was: no rights to anything else, no copy left.
    void expectRefusedAsModified(bool done, const QByteArray &coreBefore, const QString &coreStatBefore,
                                 const QStringList &others) {
        EXPECT_FALSE(done);
        EXPECT_EQ(bytesOf(corePath), coreBefore);
        EXPECT_EQ(statOf(corePath), coreStatBefore);
        EXPECT_EQ(coreFolderEntries(), QStringList{QStringLiteral("libclash-helper")});
        for (const QString &path : others)
            EXPECT_FALSE(markedByRoot(path)) << path.toStdString() << ": " << statOf(path).toStdString();
        EXPECT_FALSE(logs().filter(ShippedCore::kModifiedMessage).isEmpty())
            << logs().join(QLatin1Char('\n')).toStdString();
    }

    QString feederPid;
};

// Swapped after root's regular-file check for a link to an endless device, the shipped name gives
// root's copy one byte more than the shipped core, which the digest refuses: the copy fills
// nothing, and nothing is left.
TEST_F(CoreRootAssetCopyTest, AnEndlessAssetSwappedInAtTheCopyIsCutOneBytePastTheShippedSize) {
    ASSERT_TRUE(waitForTask(HelperManager::getInstance().copyHelperFromAssets(coreDir)));
    const QByteArray before = bytesOf(corePath);
    const QString statBefore = statOf(corePath);
    const QString acted = QDir(userDir).filePath(QStringLiteral("acted"));
    const QString sizes = QDir(userDir).filePath(QStringLiteral("sizes"));
    betweenRootSteps(QStringLiteral("case \"$MACOS_STANDIN_SUDO_NEXT\" in\n"
                                    "%1) [ -e '%2' ] || { : > '%2'; %3; } ;;\n"
                                    "esac\n"
                                    "for f in '%4'/.libclash-helper.*; do\n"
                                    "  [ -f \"$f\" ] && stat -c %s \"$f\" >> '%5'\n"
                                    "done\n")
                         .arg(kAtTheCopy, acted, replaceAsset(QStringLiteral("ln -sfn /dev/zero '%1.new'")), coreDir,
                              sizes));
    // Should the copy run on regardless, it stops at 64 MiB instead of filling the disk.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit previous = limit;
    limit.rlim_cur = 64u << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const bool done = grant();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);

    ASSERT_TRUE(QFileInfo::exists(acted)) << "the user never got to act";
    expectRefusedAsModified(done, before, statBefore, {assetPath});
    qint64 largest = 0;
    for (const QString &line : readText(sizes).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        largest = std::max(largest, line.toLongLong());
    EXPECT_GT(largest, 0) << "root's copy was never seen";
    EXPECT_LE(largest, ShippedCore::size() + 1);
}

// Each trick hands root the shipped bytes by a way that only one rule of root's refuses: a link to
// a file the user may not read, a FIFO fed by the user, or the shipped core put back at its name
// after root copied something else and before root's digest. Root gives no rights, leaves no copy
// behind, and a file only root may read keeps its mode.
struct AssetTrick {
    const char *name;
    bool update;
    friend void PrintTo(const AssetTrick &c, std::ostream *os) { *os << c.name; }
};

class CoreRootAssetTrickTest : public CoreRootAssetCopyTest, public ::testing::WithParamInterface<AssetTrick> {
protected:
    // The user's hook for the trick named, with the files it uses.
    QString trick(const QString &name, const QString &secret, const QString &payload) {
        const QString acted = QDir(userDir).filePath(QStringLiteral("acted"));
        const QString once = QStringLiteral("[ -e '%1' ] || { : > '%1'; %2; }");
        const QString at = QStringLiteral("case \"$MACOS_STANDIN_SUDO_NEXT\" in\n%1) %2 ;;\nesac\n");
        if (name.startsWith(QLatin1String("ALink")))
            return at.arg(kBeforeRootsFirstCommand,
                          once.arg(acted, replaceAsset(QStringLiteral("ln -sfn '%1' '%2.new'").arg(secret, QStringLiteral("%1")))));
        if (name.startsWith(QLatin1String("AFifo"))) {
            const QString pidFile = QDir(userDir).filePath(QStringLiteral("feeder.pid"));
            fifoPidFile = pidFile;
            const QString feed = QStringLiteral("mkfifo '%1.new' && mv -fT '%1.new' '%1' && "
                                                "{ timeout 60 sh -c 'cat \"$0\" > \"$1\"' '%2' '%1' & echo $! > '%3'; }")
                                     .arg(assetPath, userCopyOfTheShippedCore(), pidFile);
            return at.arg(kBeforeRootsFirstCommand, once.arg(acted, feed));
        }
        const QString back = QDir(userDir).filePath(QStringLiteral("put-back"));
        return at.arg(kAtTheCopy, once.arg(acted, replaceAsset(QStringLiteral("cp '%1' '%2.new'").arg(payload, QStringLiteral("%1"))))) +
               at.arg(kAtTheDigest,
                      once.arg(back, replaceAsset(QStringLiteral("cp '%1' '%2.new'").arg(userCopyOfTheShippedCore(),
                                                                                          QStringLiteral("%1")))));
    }

    QString fifoPidFile;
};

TEST_P(CoreRootAssetTrickTest, GetsNoRights) {
    const AssetTrick &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(placeCore(c.update));
    const QByteArray before = bytesOf(corePath);
    const QString statBefore = statOf(corePath);
    // Only root may read it, and it holds the shipped bytes: only the link check refuses it.
    const QString secret = rootOnlyFile(QStringLiteral("secret"), shipped);
    const QString payload = QDir(userDir).filePath(QStringLiteral("payload"));
    userFile(payload, "#!/bin/sh\necho payload\n");
    betweenRootSteps(trick(QString::fromLatin1(c.name), secret, payload));

    const bool done = c.update ? update() : grant();
    if (!fifoPidFile.isEmpty())
        feederPid = readText(fifoPidFile).trimmed();

    ASSERT_TRUE(QFileInfo::exists(QDir(userDir).filePath(QStringLiteral("acted")))) << "the user never got to act";
    expectRefusedAsModified(done, before, statBefore, {payload, secret, assetPath});
    EXPECT_EQ(unixMode(secret), 0600);
}

INSTANTIATE_TEST_SUITE_P(Tricks, CoreRootAssetTrickTest,
                         ::testing::Values(AssetTrick{"ALinkToTheShippedBytesGrant", false},
                                           AssetTrick{"ALinkToTheShippedBytesUpdate", true},
                                           AssetTrick{"AFifoFedTheShippedBytesGrant", false},
                                           AssetTrick{"AFifoFedTheShippedBytesUpdate", true},
                                           AssetTrick{"TheShippedBytesPutBackBeforeTheDigestGrant", false},
                                           AssetTrick{"TheShippedBytesPutBackBeforeTheDigestUpdate", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

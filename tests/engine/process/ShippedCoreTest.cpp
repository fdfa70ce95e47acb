#include "engine/process/ShippedCore.h"
#include "support/CoreStandin.h"
#include "support/QtPrinters.h"
#include "support/TestEnvironment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>

namespace {

QByteArray bytesOf(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The build places the asset and takes the digest the App carries in one step: the two agree
// on the asset the tests and the client run against.
TEST(ShippedCoreTest, TheAppCarriesTheDigestOfTheAssetTheBuildPlaced) {
    const QByteArray placed = bytesOf(CoreStandin::builtExecutable());
    ASSERT_FALSE(placed.isEmpty());
    EXPECT_EQ(ShippedCore::size(), placed.size());
    EXPECT_EQ(ShippedCore::sha256(),
              QString::fromLatin1(QCryptographicHash::hash(placed, QCryptographicHash::Sha256).toHex()));
}

// Whatever lies at a path that should hold the shipped core, one look tells whether it does and
// reads no more than the shipped size; only the shipped bytes come back. (A FIFO, which a blocking
// open would wait on for good, is a row of the start-up's test, run in a bounded child.)
struct AtThePath {
    const char *name;
    std::function<void(const QString &path, const QString &dir, const QByteArray &shipped)> plant;
    ShippedCore::Read::Status status;
    friend void PrintTo(const AtThePath &c, std::ostream *os) { *os << c.name; }
};

class ShippedCoreReadTest : public TestEnvironment, public ::testing::WithParamInterface<AtThePath> {};

TEST_P(ShippedCoreReadTest, TellsTheShippedCoreFromAnythingElse) {
    const QByteArray shipped = bytesOf(CoreStandin::builtExecutable());
    ASSERT_EQ(shipped.size(), ShippedCore::size());
    const QString path = QDir(rootDir()).filePath(QStringLiteral("libclash-helper"));
    GetParam().plant(path, rootDir(), shipped);

    const ShippedCore::Read read = ShippedCore::read(path);
    EXPECT_EQ(read.status, GetParam().status) << read.error.toStdString();
    EXPECT_EQ(ShippedCore::matches(path), GetParam().status == ShippedCore::Read::Status::shipped);
    if (read.shipped()) {
        EXPECT_EQ(read.bytes, shipped);
    } else {
        EXPECT_TRUE(read.bytes.isEmpty());
        EXPECT_TRUE(read.error.contains(path)) << read.error.toStdString();
    }
}

QByteArray lastByteChanged(QByteArray bytes) {
    bytes.back() = char(bytes.back() ^ 1);
    return bytes;
}

using Status = ShippedCore::Read::Status;

INSTANTIATE_TEST_SUITE_P(
    Files, ShippedCoreReadTest,
    ::testing::Values(
        AtThePath{"TheShippedBytes", [](auto path, auto, auto shipped) { write(path, shipped); }, Status::shipped},
        AtThePath{"Nothing", [](auto, auto, auto) {}, Status::missing},
        AtThePath{"ALinkToTheShippedBytes",
                  [](auto path, auto dir, auto shipped) {
                      const QString copy = QDir(dir).filePath(QStringLiteral("copy"));
                      write(copy, shipped);
                      ASSERT_TRUE(QFile::link(copy, path));
                  },
                  Status::notRegular},
        AtThePath{"ALinkToDevZero", [](auto path, auto, auto) { ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), path)); },
                  Status::notRegular},
        AtThePath{"AFolder", [](auto path, auto, auto) { ASSERT_TRUE(QDir().mkpath(path)); }, Status::notRegular},
        AtThePath{"OneByteShort", [](auto path, auto, auto shipped) { write(path, shipped.chopped(1)); }, Status::otherBytes},
        AtThePath{"OneByteLonger", [](auto path, auto, auto shipped) { write(path, shipped + 'x'); }, Status::otherBytes},
        AtThePath{"TheShippedSizeWithItsLastByteChanged",
                  [](auto path, auto, auto shipped) { write(path, lastByteChanged(shipped)); }, Status::otherBytes}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

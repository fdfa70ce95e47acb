#include "support/TestEnvironment.h"

#include "desktop/proxy/PortUtils.h"
#include "foundation/AppLogger.h"
#include "foundation/PathManager.h"
#include "settings/AppConfigManager.h"
#include "settings/PasswordManager.h"
#include "settings/SharedPreferencesUtil.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

void TestEnvironment::SetUp() {
    ASSERT_TRUE(_root.isValid());
    AppLogger::getInstance().resetForTests();
    AppLogger::getInstance().setConsoleSink([this](const QString &line) { _console << line; });
    PathManager::getInstance().resetForTests();
    PathManager::getInstance().setPlatformDirectories(baseDir(), tempDir());
    PathManager::getInstance().setAssetsRoot(QStringLiteral(RUVENA_ASSETS_ROOT));
    // The data folder lies in the account's home, as on a Mac; never the machine's own home.
    PathManager::getInstance().setAccountHome(_root.path());
    // Preferences of the test's own, secrets for the session only: never the user's file or keychain.
    SharedPreferencesUtil::instance().resetForTests(preferencesPath());
    PasswordManager::getInstance().resetForTests();
    AppConfigManager::resetForTests();
    // The port check remembers its answers for a while by the clock, and a test's virtual clock
    // starts again at each test: an answer of an earlier test would still look fresh.
    PortUtils::resetForTests();
}

void TestEnvironment::TearDown() {
    AppConfigManager::resetForTests();
    AppLogger::getInstance().resetForTests();
    PathManager::getInstance().resetForTests();
}

namespace {

// Claims the port for the rest of this test process, machine-wide: an exclusive lock on a file named
// after it, which the kernel lets go when the process ends. Tests run side by side (ctest -j, and
// other checkouts' suites) and each lets go of the port it found free until the code under test binds
// it, so two of them could otherwise take the same free port and one fail to listen.
bool claim(int port) {
    static const QByteArray folder = QDir::temp().filePath(QStringLiteral("ruvena-test-ports")).toLocal8Bit();
    ::mkdir(folder.constData(), 01777);
    const QByteArray path = folder + "/" + QByteArray::number(port);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return true; // no shared folder: the listen probe alone decides, as before
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true; // kept open, and so locked, until the process ends
    ::close(fd);
    return false;
}

} // namespace

int TestEnvironment::freeLoopbackPort() {
    // Below the kernel's ephemeral range (32768 and up): a port from that range may meanwhile
    // become the source port of any connection on the machine, and the code under test could not bind it.
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(random);
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, static_cast<quint16>(port)) && claim(port))
            return port;
    }
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QString TestEnvironment::baseDir() const {
    return QDir(_root.path()).filePath(QStringLiteral("support/com.tarnel.tarnelg"));
}

QString TestEnvironment::preferencesPath() const {
    return QDir(_root.path()).filePath(QStringLiteral("preferences/shared_preferences.json"));
}

QString TestEnvironment::tempDir() const {
    return QDir(_root.path()).filePath(QStringLiteral("tmp"));
}

QString TestEnvironment::readText(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

WorkingDirectoryScope::WorkingDirectoryScope(const QString &dir) : _dir(dir), _previous(QDir::currentPath()) {
    QDir().mkpath(dir);
    EXPECT_TRUE(QDir::setCurrent(dir)) << dir.toStdString();
}

WorkingDirectoryScope::~WorkingDirectoryScope() {
    QDir::setCurrent(_previous);
}

QStringList WorkingDirectoryScope::entries() const {
    QStringList found;
    QDirIterator it(_dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(_dir).relativeFilePath(it.next());
    found.sort();
    return found;
}

int TestEnvironment::unixMode(const QString &path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return static_cast<int>(info.st_mode & 07777);
}

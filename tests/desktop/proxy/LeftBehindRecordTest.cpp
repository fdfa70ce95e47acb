#include "desktop/proxy/ProxyManager.h"
#include "support/EventWait.h"

#include "foundation/PathManager.h"
#include "settings/AppConfigManager.h"
#include "support/ProxyManagerFixture.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <unistd.h>

using ProxyManagerTest = ProxyManagerFixture;

// A record that cannot be read still says a run ended without its clean-up: what points at the
// settings' port goes off, and the record goes.
TEST_F(ProxyManagerTest, AnUnreadableRecordLeftBehindStillClearsWhatPointsAtTheClient) {
    AppConfigModel settings = AppConfigManager::getInstance().config();
    settings.mixedPort = deadPort();
    ASSERT_TRUE(waitForTask(AppConfigManager::getInstance().updateConfig(settings)));
    const int port = static_cast<int>(*settings.mixedPort);
    point(kWifi, QStringLiteral("127.0.0.1"), port);
    QDir().mkpath(PathManager::getInstance().configPath());
    QFile record(ProxyManager::recordPath());
    ASSERT_TRUE(record.open(QIODevice::WriteOnly));
    record.write("{\"ports\": [");
    record.close();
    EXPECT_TRUE(waitForTask(ProxyManager::getInstance().restoreLeftBehind()));
    EXPECT_EQ(firstLine(stateOf(kWifi).web), QStringLiteral("Enabled: No"));
    EXPECT_FALSE(QFile::exists(ProxyManager::recordPath()));
}

// The restore from a record that cannot be read fails on Wi-Fi: the ports it took for the
// client's are kept, so the quit gives Wi-Fi back once the tool lets it.
TEST_F(ProxyManagerTest, AnUnreadableRecordWhoseRestoreFailsIsTriedAgainByTheQuit) {
    AppConfigModel settings = AppConfigManager::getInstance().config();
    settings.mixedPort = deadPort();
    ASSERT_TRUE(waitForTask(AppConfigManager::getInstance().updateConfig(settings)));
    const int port = static_cast<int>(*settings.mixedPort);
    point(kWifi, QStringLiteral("127.0.0.1"), port);
    QDir().mkpath(PathManager::getInstance().configPath());
    QFile record(ProxyManager::recordPath());
    ASSERT_TRUE(record.open(QIODevice::WriteOnly));
    record.write("{\"ports\": [");
    record.close();
    writeStateFile(QStringLiteral("failing"), {kWifi});
    ProxyManager &manager = ProxyManager::getInstance();
    EXPECT_FALSE(waitForTask(manager.restoreLeftBehind()));
    EXPECT_EQ(manager.leftBehindUncleared(), QStringList{kWifi});
    EXPECT_TRUE(manager.clearOwed()) << "the quit still has Wi-Fi to give back";

    writeStateFile(QStringLiteral("failing"), {});
    EXPECT_TRUE(waitForTask(manager.clearSystemProxy())) << errors().toStdString();
    EXPECT_EQ(firstLine(stateOf(kWifi).web), QStringLiteral("Enabled: No"));
    EXPECT_FALSE(QFile::exists(ProxyManager::recordPath()));
}

namespace {

// A record as a run of the client writes it: these ports, and Wi-Fi's web proxy at
// 10.9.9.9:8080 before the run.
void plantRecord(const QList<int> &ports, const QStringList &services) {
    QStringList portTexts;
    for (int port : ports)
        portTexts << QString::number(port);
    QStringList entries;
    for (const QString &service : services)
        entries << QStringLiteral(R"({"name":"%1","web":{"enabled":true,"server":"10.9.9.9","port":8080},)"
                                  R"("secure-web":{"enabled":false,"server":"","port":0},)"
                                  R"("socks":{"enabled":false,"server":"","port":0},"bypass":["*.local"]})")
                       .arg(service);
    QDir().mkpath(PathManager::getInstance().configPath());
    QFile record(ProxyManager::recordPath());
    ASSERT_TRUE(record.open(QIODevice::WriteOnly));
    record.write(QStringLiteral(R"({"ports":[%1],"services":[%2]})")
                     .arg(portTexts.join(QLatin1Char(',')), entries.join(QLatin1Char(',')))
                     .toUtf8());
    record.close();
    ASSERT_TRUE(record.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
}

} // namespace

// A record names ports another program serves now (the user's own local proxies on 127.0.0.1):
// what points there is that program's, and the start-up leaves it alone, keeping the service's
// entry for when the port is free. What points at the record's port that nobody serves is still
// given back.
TEST_F(ProxyManagerTest, AtStartUpWhatPointsAtAPortThatStillAcceptsConnectionsIsLeftAlone) {
    QTcpServer webProxy;
    QTcpServer socksProxy;
    ASSERT_TRUE(webProxy.listen(QHostAddress::LocalHost));
    ASSERT_TRUE(socksProxy.listen(QHostAddress::LocalHost));
    const int dead = deadPort();
    for (const char *option : {"-setwebproxy", "-setsecurewebproxy"})
        tool({QString::fromLatin1(option), kWifi, QStringLiteral("127.0.0.1"), QString::number(webProxy.serverPort())});
    tool({QStringLiteral("-setsocksfirewallproxy"), kWifi, QStringLiteral("127.0.0.1"), QString::number(socksProxy.serverPort())});
    point(kLan, QStringLiteral("127.0.0.1"), dead);
    ASSERT_NO_FATAL_FAILURE(plantRecord({webProxy.serverPort(), socksProxy.serverPort(), dead}, {kWifi, kLan}));
    const ServiceState wifi = stateOf(kWifi);
    const qsizetype before = journal().size();

    EXPECT_TRUE(waitForTask(ProxyManager::getInstance().restoreLeftBehind())) << errors().toStdString();
    EXPECT_EQ(stateOf(kWifi), wifi);
    for (const QStringList &call : journal().mid(before))
        EXPECT_FALSE(call.contains(kWifi) && call.first().startsWith(QStringLiteral("-set"))) << call.join(' ').toStdString();
    EXPECT_EQ(stateOf(kLan).web, QStringLiteral("Enabled: Yes\nServer: 10.9.9.9\nPort: 8080\nAuthenticated Proxy Enabled: 0"));
    QString error, distrusted;
    const std::optional<ProxyRecord> record = ProxyRecord::load(ProxyManager::recordPath(), &error, &distrusted);
    ASSERT_TRUE(record) << error.toStdString();
    EXPECT_TRUE(record->find(kWifi));
    EXPECT_FALSE(record->find(kLan));
    for (const quint16 port : {webProxy.serverPort(), socksProxy.serverPort()})
        EXPECT_TRUE(warnings().contains(QStringLiteral("端口 ") + QString::number(port) +
                                        QStringLiteral(" 仍有程序在监听，指向它的系统代理属于该程序，不还原")))
            << warnings().toStdString();
}

struct PlantedRecord {
    const char *name;
    uid_t owner; // 0: the user's own (the tests run as root)
    QFile::Permissions permissions;
    bool used;
};

void PrintTo(const PlantedRecord &planted, std::ostream *os) {
    *os << planted.name;
}

class PlantedRecordTest : public ProxyManagerTest, public ::testing::WithParamInterface<PlantedRecord> {};

// Only a record the client could have written is read: the user's own file, which nobody else
// may write. Any other is taken for one that cannot be read, with a line in the log: nothing of it
// is used, its ports neither, and what points at the settings' port goes off.
TEST_P(PlantedRecordTest, IsReadOnlyWhenTheClientCouldHaveWrittenIt) {
    const PlantedRecord planted = GetParam();
    AppConfigModel settings = AppConfigManager::getInstance().config();
    settings.mixedPort = deadPort();
    ASSERT_TRUE(waitForTask(AppConfigManager::getInstance().updateConfig(settings)));
    const int port = static_cast<int>(*settings.mixedPort);
    // A port only the record names: the client's while the record is trusted.
    int recordsOwn = deadPort();
    while (recordsOwn == port)
        recordsOwn = deadPort();
    point(kWifi, QStringLiteral("127.0.0.1"), port);
    point(kLan, QStringLiteral("127.0.0.1"), recordsOwn);
    ASSERT_NO_FATAL_FAILURE(plantRecord({port, recordsOwn}, {kWifi}));
    const QString path = ProxyManager::recordPath();
    ASSERT_TRUE(QFile::setPermissions(path, planted.permissions));
    if (planted.owner != 0)
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), planted.owner, planted.owner), 0);
    const ServiceState lan = stateOf(kLan);

    ProxyManager &manager = ProxyManager::getInstance();
    EXPECT_TRUE(waitForTask(manager.restoreLeftBehind())) << errors().toStdString();
    const bool ignored = warnings().contains(QStringLiteral("系统代理记录不是本用户写下的，已忽略"));
    EXPECT_EQ(ignored, !planted.used) << warnings().toStdString();
    if (planted.used) {
        EXPECT_EQ(brief(stateOf(kWifi).web), QStringLiteral("on 10.9.9.9:8080"));
        EXPECT_EQ(firstLine(stateOf(kLan).web), QStringLiteral("Enabled: No"));
    } else {
        EXPECT_EQ(brief(stateOf(kWifi).web), QStringLiteral("off 127.0.0.1:") + QString::number(port));
        EXPECT_EQ(stateOf(kLan), lan) << "the record's own port is not the client's";
    }
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(manager.clearOwed()) << "nothing is left for the quit";
}

INSTANTIATE_TEST_SUITE_P(
    Owners, PlantedRecordTest,
    ::testing::Values(PlantedRecord{"TheUsersOwn", 0, QFile::ReadOwner | QFile::WriteOwner, true},
                      PlantedRecord{"AnotherUsers", 65534, QFile::ReadOwner | QFile::WriteOwner, false},
                      PlantedRecord{"WritableByAll", 0,
                                    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup |
                                        QFile::ReadOther | QFile::WriteOther,
                                    false},
                      PlantedRecord{"WritableByTheGroup", 0, QFile::ReadOwner | QFile::WriteOwner | QFile::WriteGroup, false},
                      PlantedRecord{"WritableByOthers", 0, QFile::ReadOwner | QFile::WriteOwner | QFile::WriteOther, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A proxy that asked for a password is recorded so, and gets its server and port back like any

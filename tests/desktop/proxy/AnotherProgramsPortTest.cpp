#include "desktop/proxy/ProxyManager.h"
#include "support/EventWait.h"

#include "support/ProxyManagerFixture.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

// A run was killed with the services on its port, and at the next start another program listens
// there: the start-up leaves to it every service with a proxy there, writes nothing of them and
// keeps their entries. A later clear gives them back once the port is free or a core of this run
// serves it, and leaves them while the other program still does.
namespace {

enum class Ending { Clear, NextStart };

struct PortRow {
    const char *name;
    // The other program still listens when the later clear comes.
    bool stillServed;
    // The port is one a core of this run listens on.
    bool thisRunsCore;
    Ending ending;
    bool givenBack;
};

void PrintTo(const PortRow &row, std::ostream *os) { *os << row.name; }

const PortRow kPortRows[] = {
    {"EndedThenClear", false, false, Ending::Clear, true},
    {"EndedThenNextStart", false, false, Ending::NextStart, true},
    {"StillServedThenClear", true, false, Ending::Clear, false},
    {"StillServedThenNextStart", true, false, Ending::NextStart, false},
    {"ServedByThisRunsCoreThenClear", true, true, Ending::Clear, true},
};

const QString kUsersBypass = QStringLiteral("intranet.example\n*.corp");

} // namespace

class AnotherProgramsPortTest : public ProxyManagerFixture, public ::testing::WithParamInterface<PortRow> {};

TEST_P(AnotherProgramsPortTest, KeepsTheServicesEntriesUntilThePortIsFree) {
    const PortRow &row = GetParam();
    tool({QStringLiteral("-setwebproxy"), kWifi, QStringLiteral("10.0.0.1"), QStringLiteral("3128")});
    tool({QStringLiteral("-setproxybypassdomains"), kWifi, QStringLiteral("intranet.example"), QStringLiteral("*.corp")});
    const int port = deadPort();
    ASSERT_TRUE(waitForTask(ProxyManager::getInstance().setSystemProxy(port, port))) << errors().toStdString();
    const ServiceState set = stateOf(kWifi);

    // Killed; another program takes the port before the next start.
    ProxyManager::resetForTests();
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, static_cast<quint16>(port)));
    const qsizetype before = journal().size();
    EXPECT_TRUE(waitForTask(ProxyManager::getInstance().restoreLeftBehind())) << errors().toStdString();
    EXPECT_EQ(stateOf(kWifi), set) << "the bypass list too stays the client's while the port is served";
    for (const QStringList &call : journal().mid(before))
        EXPECT_FALSE(call.first().startsWith(QStringLiteral("-set"))) << call.join(' ').toStdString();
    EXPECT_TRUE(QFile::exists(ProxyManager::recordPath())) << "the entries are kept for when the port is free";
    EXPECT_TRUE(ProxyManager::getInstance().clearOwed()) << "the switch-off and the quit clear again";

    if (!row.stillServed)
        other.close();
    if (row.thisRunsCore)
        ProxyManager::getInstance().setCorePorts([port] { return QList<int>{port}; });
    switch (row.ending) {
    case Ending::Clear:
        EXPECT_TRUE(waitForTask(ProxyManager::getInstance().clearSystemProxy())) << errors().toStdString();
        break;
    case Ending::NextStart:
        ProxyManager::resetForTests();
        EXPECT_TRUE(waitForTask(ProxyManager::getInstance().restoreLeftBehind())) << errors().toStdString();
        break;
    }

    const ServiceState wifi = stateOf(kWifi);
    if (row.givenBack) {
        EXPECT_EQ(brief(wifi.web), QStringLiteral("on 10.0.0.1:3128"));
        EXPECT_EQ(firstLine(wifi.secureWeb), QStringLiteral("Enabled: No"));
        EXPECT_EQ(wifi.bypass, kUsersBypass);
        EXPECT_FALSE(QFile::exists(ProxyManager::recordPath()));
    } else {
        EXPECT_EQ(wifi, set);
        EXPECT_TRUE(QFile::exists(ProxyManager::recordPath()));
        EXPECT_TRUE(ProxyManager::getInstance().clearOwed());
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, AnotherProgramsPortTest, ::testing::ValuesIn(kPortRows),
                         [](const auto &info) { return std::string(info.param.name); });

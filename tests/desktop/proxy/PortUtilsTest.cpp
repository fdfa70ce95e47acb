#include "desktop/proxy/PortUtils.h"
#include "support/EventWait.h"

#include "foundation/AppLogger.h"
#include "support/LogInspection.h"
#include "support/TestEnvironment.h"
#include "support/VirtualClock.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

class PortUtilsTest : public TestEnvironment {
protected:
    // Below Linux's default ephemeral range (32768-60999) and macOS's (49152-65535).
    static constexpr int kLowestBase = 20000;
    static constexpr int kHighestBase = 32000;

    void SetUp() override {
        TestEnvironment::SetUp();
        PortUtils::resetForTests();
    }

    // Holds a port P, and P + offset for each offset given, so that the ports in between are
    // free and the held ones certainly are not. P lies below the ephemeral range: the machine's
    // own outgoing connections take their local ports from that range, and one of them landing
    // next to P would make a "free" neighbour occupied.
    int holdPorts(std::initializer_list<int> offsets) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            _held.clear();
            const int base = QRandomGenerator::global()->bounded(kLowestBase, kHighestBase);
            bool all = true;
            std::vector<int> heldOffsets{0};
            heldOffsets.insert(heldOffsets.end(), offsets);
            for (int offset : heldOffsets) {
                auto server = std::make_unique<QTcpServer>();
                all = all && server->listen(QHostAddress::LocalHost, static_cast<quint16>(base + offset));
                _held.push_back(std::move(server));
            }
            // The neighbours a test expects free must be free now, asked independently.
            for (int offset = 1; all && offset <= 6; ++offset)
                if (std::find(heldOffsets.begin(), heldOffsets.end(), offset) == heldOffsets.end())
                    all = canListen(base + offset);
            if (all)
                return base;
        }
        ADD_FAILURE() << "no ports to hold";
        return -1;
    }
    // Whether a listener could take the port right now, asked independently of PortUtils.
    static bool canListen(int port) {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost, static_cast<quint16>(port));
    }
    static bool logged(const QString &text) { return loggedMessages().contains(text); }

    std::vector<std::unique_ptr<QTcpServer>> _held;
};

TEST_F(PortUtilsTest, APortHeldByTheTestIsOccupiedAndSkipped) {
    const int held = holdPorts({});
    PortUtils &ports = PortUtils::getInstance();
    EXPECT_TRUE(waitForTask(ports.isPortOccupied(held)));
    EXPECT_TRUE(logged(QStringLiteral("端口 %1 已被占用").arg(held)));
    const int found = waitForTask(ports.getAvailablePort(held));
    EXPECT_GT(found, held);
    EXPECT_TRUE(logged(QStringLiteral("找到可用端口: %1").arg(found)));
}

// A live listener takes its port whatever address it listens on; the bind alone misses an
// IPv6-only one here and, on BSD, one on the wildcard address.
struct HolderCase {
    const char *name;
    QHostAddress::SpecialAddress address;
};

class PortHolderTest : public PortUtilsTest, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(PortHolderTest, ALiveListenerTakesThePort) {
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress(GetParam().address), 0));
    EXPECT_TRUE(waitForTask(PortUtils::getInstance().isPortOccupied(holder.serverPort())));
}

INSTANTIATE_TEST_SUITE_P(Addresses, PortHolderTest,
                         ::testing::Values(HolderCase{"AnyIPv4", QHostAddress::AnyIPv4},
                                           HolderCase{"AnyIPv6", QHostAddress::AnyIPv6},
                                           HolderCase{"Loopback", QHostAddress::LocalHost},
                                           HolderCase{"LoopbackIPv6", QHostAddress::LocalHostIPv6}),
                         [](const auto &info) { return std::string(info.param.name); });

// A quick restart must not move the user's ports: one whose last connection lingers in TIME_WAIT
// is free.
TEST_F(PortUtilsTest, APortInTimeWaitIsFree) {
    auto listener = std::make_unique<QTcpServer>();
    ASSERT_TRUE(listener->listen(QHostAddress::LocalHost, 0));
    const int port = listener->serverPort();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    ASSERT_TRUE(listener->waitForNewConnection(5000));
    QTcpSocket *accepted = listener->nextPendingConnection();
    ASSERT_TRUE(client.waitForConnected(5000));
    // The listening side closes first, so its end of the connection, on the port, lingers.
    accepted->close();
    ASSERT_TRUE(client.waitForDisconnected(5000));
    listener.reset();

    EXPECT_FALSE(waitForTask(PortUtils::getInstance().isPortOccupied(port)));
}

TEST_F(PortUtilsTest, InvalidPortsAreOccupiedWithoutABind) {
    PortUtils &ports = PortUtils::getInstance();
    for (int port : {0, -1, 65536, 70000})
        EXPECT_TRUE(waitForTask(ports.isPortOccupied(port))) << port;
    EXPECT_EQ(ports.bindCount(), 0);
    EXPECT_TRUE(logged(QStringLiteral("端口 70000 不是有效的端口号 (1-65535)")));

    // A start below 1 searches from 1.
    EXPECT_GE(waitForTask(ports.getAvailablePort(0)), 1);
    EXPECT_TRUE(logged(QStringLiteral("查找可用端口，范围 1-65535")));
}

TEST_F(PortUtilsTest, AnswersAreCachedForTwoSeconds) {
    VirtualClock clock;
    VirtualClock::Scope scope(clock);
    const int held = holdPorts({});
    PortUtils &ports = PortUtils::getInstance();

    EXPECT_TRUE(waitForTask(ports.isPortOccupied(held)));
    _held.clear();
    clock.advance(1999);
    EXPECT_TRUE(waitForTask(ports.isPortOccupied(held))) << "still the cached answer";
    EXPECT_EQ(ports.bindCount(), 1);

    clock.advance(1);
    EXPECT_FALSE(waitForTask(ports.isPortOccupied(held))) << "stale: tested again";
    EXPECT_EQ(ports.bindCount(), 2);
    EXPECT_FALSE(waitForTask(ports.isPortOccupied(held)));
    EXPECT_EQ(ports.bindCount(), 2);
}

TEST_F(PortUtilsTest, SequentialSearchMovesPastAnOccupiedPort) {
    const int base = holdPorts({});
    PortUtils &ports = PortUtils::getInstance();
    const QList<int> found = waitForTask(ports.getAvailablePorts(base, base + 3, true));
    EXPECT_EQ(found, (QList<int>{base + 1, base + 2, base + 3}));
    // base once, then base + 1 to base + 3 once each.
    EXPECT_EQ(ports.bindCount(), 4);
    EXPECT_TRUE(logged(QStringLiteral("找到 3 个连续可用端口，从 %1 开始").arg(base + 1)));
}

TEST_F(PortUtilsTest, SequentialSearchRetestsOverlappingWindowsFromTheCache) {
    // base + 2 held: the windows at base and base + 1 both end there; base + 3 starts the answer.
    const int base = holdPorts({2});
    PortUtils &ports = PortUtils::getInstance();
    const QList<int> found = waitForTask(ports.getAvailablePorts(base - 0, base + 6, true));
    // base itself is held too (it is the ephemeral anchor).
    EXPECT_EQ(found, (QList<int>{base + 3, base + 4, base + 5}));
    EXPECT_EQ(ports.bindCount(), 6);
}

TEST_F(PortUtilsTest, ScatteredSearchCollectsFreePortsAndReportsAShortList) {
    const int base = holdPorts({2});
    PortUtils &ports = PortUtils::getInstance();
    QList<int> expected;
    for (int port = base; port <= base + 5 && expected.size() < 3; ++port)
        if (canListen(port))
            expected << port;
    ASSERT_FALSE(expected.contains(base) || expected.contains(base + 2));
    // Start and end swapped on purpose: they are put in order.
    const QList<int> found = waitForTask(ports.getAvailablePorts(base + 5, base, false));
    EXPECT_EQ(found, expected);
    if (expected.size() == 3) {
        EXPECT_TRUE(logged(QStringLiteral("找到可用端口 #2: %1").arg(expected[1])));
        EXPECT_TRUE(logged(QStringLiteral("成功找到 3 个可用端口: %1, %2, %3").arg(expected[0]).arg(expected[1]).arg(expected[2])));
    }

    const QList<int> short_ = waitForTask(ports.getAvailablePorts(base, base + 2, false));
    EXPECT_EQ(short_, QList<int>{base + 1});
    EXPECT_TRUE(logged(QStringLiteral("无法找到 3 个可用端口，仅找到 1 个")));
}

#include "runner/InstanceSignals.h"

#include "support/HostProcess.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// Two processes on a bus of the test's own, played by two connections of this one.
class InstanceSignalsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(_bus.address().isEmpty()) << "no private bus"; }
    void TearDown() override {
        QDBusConnection::disconnectFromBus(QStringLiteral("this copy"));
        QDBusConnection::disconnectFromBus(QStringLiteral("other copy"));
    }

    QDBusConnection connection(const QString &name) { return QDBusConnection::connectToBus(_bus.address(), name); }
    QDBusConnection selfConnection() { return connection(QStringLiteral("this copy")); }
    QDBusConnection otherConnection() { return connection(QStringLiteral("other copy")); }

    // Once the bus has answered a call of this connection, every signal it routed to the
    // connection before has arrived; delivering what was posted runs their slots.
    static void drain(QDBusConnection bus) {
        const QDBusMessage ping =
            QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                           QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
        ASSERT_EQ(bus.call(ping).type(), QDBusMessage::ReplyMessage);
        QCoreApplication::sendPostedEvents();
    }

    PrivateBus _bus;
};

TEST_F(InstanceSignalsTest, HearsOtherCopiesButNotItself) {
    InstanceSignals self(selfConnection());
    InstanceSignals other(otherConnection());
    ASSERT_TRUE(self.isConnected());
    QSignalSpy selfOpen(&self, &InstanceSignals::openAppReceived);
    QSignalSpy selfTerminate(&self, &InstanceSignals::terminateAppReceived);
    QSignalSpy otherOpen(&other, &InstanceSignals::openAppReceived);
    QSignalSpy otherTerminate(&other, &InstanceSignals::terminateAppReceived);

    ASSERT_TRUE(self.post(InstanceSignals::kOpenApp));
    ASSERT_TRUE(otherOpen.wait(5000));
    ASSERT_TRUE(other.post(InstanceSignals::kTerminateApp));
    ASSERT_TRUE(selfTerminate.wait(5000));
    drain(selfConnection());
    drain(otherConnection());

    EXPECT_EQ(otherOpen.size(), 1);
    EXPECT_EQ(selfTerminate.size(), 1);
    EXPECT_EQ(selfOpen.size(), 0);
    EXPECT_EQ(otherTerminate.size(), 0);
}

TEST_F(InstanceSignalsTest, StopsListening) {
    InstanceSignals self(selfConnection());
    InstanceSignals other(otherConnection());
    QSignalSpy selfOpen(&self, &InstanceSignals::openAppReceived);
    QSignalSpy otherOpen(&other, &InstanceSignals::openAppReceived);
    self.stopListening();

    other.post(InstanceSignals::kOpenApp);
    self.post(InstanceSignals::kOpenApp);
    // The other copy hears the second signal only after the bus delivered the first everywhere.
    ASSERT_TRUE(otherOpen.wait(5000));
    drain(selfConnection());
    EXPECT_EQ(selfOpen.size(), 0);
}

TEST(InstanceSignalsWithoutBusTest, SaysWhyAndSendsNothing) {
    InstanceSignals none{QDBusConnection(QStringLiteral("no such connection"))};
    EXPECT_FALSE(none.isConnected());
    EXPECT_FALSE(none.lastError().isEmpty());
    EXPECT_FALSE(none.post(InstanceSignals::kOpenApp));
}

} // namespace

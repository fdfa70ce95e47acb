#pragma once

#include "foundation/AppLogger.h"
#include "support/StandinJournal.h"
#include "support/TestEnvironment.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <ostream>

// The networksetup stand-in's own services: two active, one inactive.
inline const QString kStandin = MacStandins::folder() + QStringLiteral("/networksetup");
inline const QString kWifi = QStringLiteral("Wi-Fi");
inline const QString kLan = QStringLiteral("USB 10/100/1000 LAN");
inline const QString kBluetooth = QStringLiteral("Bluetooth PAN");

// What one service's proxy settings look like through the tool's own get options.
struct ServiceState {
    QString web, secureWeb, socks, auto_, bypass;
    bool operator==(const ServiceState &) const = default;
};

std::ostream &operator<<(std::ostream &os, const ServiceState &s);

// A port nothing listens on: bound once to find it free, then let go. The start-up's restore leaves
// alone what points at a port that accepts connections, and on a shared machine any fixed port
// may be some other program's.
int deadPort();

// ProxyManager fresh for each test, over the networksetup stand-in with a state of its own.
class ProxyManagerFixture : public TestEnvironment {
protected:
    void SetUp() override;
    void TearDown() override;

    static QString tool(const QStringList &arguments);
    ServiceState stateOf(const QString &service) const;
    void writeStateFile(const QString &name, const QStringList &lines) const;
    // Every recorded call of the stand-in, one argument list each.
    QList<QStringList> journal() const;
    // The app log's lines of one level, one a line.
    static QString logLines(LogLevel level);
    static QString errors() { return logLines(LogLevel::error); }
    static QString warnings() { return logLines(LogLevel::warning); }

    static bool isSwitchOff(const QStringList &call);
    // The three proxies of a service on and at host:port.
    static void point(const QString &service, const QString &host, int port);
    static QString firstLine(const QString &text) { return text.section(QLatin1Char('\n'), 0, 0); }
    // "Enabled: Yes\nServer: 10.0.0.1\nPort: 3128\n…" as "on 10.0.0.1:3128".
    static QString brief(const QString &shown);

    std::unique_ptr<MacStandins> _standins;
    QString _state;
};

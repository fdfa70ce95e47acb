#include "support/ProxyManagerFixture.h"

#include "desktop/proxy/ProxyManager.h"
#include "foundation/PathManager.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

std::ostream &operator<<(std::ostream &os, const ServiceState &s) {
    return os << "web{" << s.web.toStdString() << "} secure{" << s.secureWeb.toStdString() << "} socks{"
              << s.socks.toStdString() << "} auto{" << s.auto_.toStdString() << "} bypass{" << s.bypass.toStdString()
              << "}";
}

int deadPort() {
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost));
    return probe.serverPort();
}

void ProxyManagerFixture::SetUp() {
    TestEnvironment::SetUp();
    _standins = std::make_unique<MacStandins>(QDir(rootDir()).filePath(QStringLiteral("standins")));
    _state = QDir(rootDir()).filePath(QStringLiteral("standins/standin-state/networksetup"));
    PathManager::getInstance().initialize();
    ProxyManager::resetForTests();
}

void ProxyManagerFixture::TearDown() {
    ProxyManager::resetForTests();
    _standins.reset();
    TestEnvironment::TearDown();
}

QString ProxyManagerFixture::tool(const QStringList &arguments) {
    return MacStandins::ask(QStringLiteral("networksetup"), arguments);
}

ServiceState ProxyManagerFixture::stateOf(const QString &service) const {
    return {tool({QStringLiteral("-getwebproxy"), service}), tool({QStringLiteral("-getsecurewebproxy"), service}),
            tool({QStringLiteral("-getsocksfirewallproxy"), service}), tool({QStringLiteral("-getautoproxyurl"), service}),
            tool({QStringLiteral("-getproxybypassdomains"), service})};
}

void ProxyManagerFixture::writeStateFile(const QString &name, const QStringList &lines) const {
    QDir().mkpath(_state);
    QFile file(QDir(_state).filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
}

QList<QStringList> ProxyManagerFixture::journal() const {
    QList<QStringList> calls;
    for (const StandinCall &call : _standins->callsOf(QStringLiteral("networksetup")))
        calls << call.arguments;
    return calls;
}

QString ProxyManagerFixture::logLines(LogLevel level) {
    QString text;
    for (const LogEntry &entry : AppLogger::getInstance().memoryLogs(LogType::app))
        if (entry.level == level)
            text += entry.toString() + QLatin1Char('\n');
    return text;
}

bool ProxyManagerFixture::isSwitchOff(const QStringList &call) {
    return call.first() == QStringLiteral("-setwebproxystate") && call.last() == QStringLiteral("off");
}

void ProxyManagerFixture::point(const QString &service, const QString &host, int port) {
    for (const char *option : {"-setwebproxy", "-setsecurewebproxy", "-setsocksfirewallproxy"})
        tool({QString::fromLatin1(option), service, host, QString::number(port)});
}

QString ProxyManagerFixture::brief(const QString &shown) {
    QString enabled, server, port;
    for (const QString &line : shown.split(QLatin1Char('\n'))) {
        const QString value = line.section(QLatin1Char(':'), 1).trimmed();
        if (line.startsWith(QStringLiteral("Enabled:")))
            enabled = value == QStringLiteral("Yes") ? QStringLiteral("on") : QStringLiteral("off");
        else if (line.startsWith(QStringLiteral("Server:")))
            server = value;
        else if (line.startsWith(QStringLiteral("Port:")))
            port = value;
    }
    return enabled + QLatin1Char(' ') + server + QLatin1Char(':') + port;
}

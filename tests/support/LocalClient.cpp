#include "support/LocalClient.h"

#include "MainRoad.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <chrono>
#include <csignal>

#include <unistd.h>

namespace {

QString localBuild() {
    return QStringLiteral(RUVENA_SOURCE_DIR "/build/local");
}

} // namespace

bool LocalClient::built(QString *why) {
    for (const QString &path : {localBuild() + QStringLiteral("/runner/RuvenaMac"),
                                localBuild() + QStringLiteral("/tools/ui-driver/libruvena-ui-driver.so"),
                                localBuild() + QStringLiteral("/tools/service-standin/service-standin")}) {
        if (!QFileInfo(path).isExecutable() && !QFileInfo(path).isFile()) {
            if (why)
                *why = path + QStringLiteral(" is not built (scripts/test builds the local preset)");
            return false;
        }
    }
    return true;
}

LocalClient::LocalClient(QString folder) : _folder(std::move(folder)) {
    QDir().mkpath(_folder);
    _environment = QProcessEnvironment::systemEnvironment();
    // A session bus of its own, as on a desktop, made by the launcher.
    _environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    _environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // What the session's services (the keyring) write stays in the test's folder too.
    _environment.insert(QStringLiteral("HOME"), QDir(_folder).filePath(QStringLiteral("home")));
    QDir().mkpath(QDir(_folder).filePath(QStringLiteral("home")));
    _environment.insert(QStringLiteral("RUVENA_UI_DRIVER_SOCKET"), QDir(_folder).filePath(QStringLiteral("driver.sock")));
    _environment.insert(QStringLiteral("RUVENA_UI_DRIVER_FIRST_PAINT_FILE"),
                        QDir(_folder).filePath(QStringLiteral("first-paint")));
}

LocalClient::~LocalClient() {
    if (_launcher.state() == QProcess::NotRunning)
        return;
    // The launcher's process group holds the client, its core and the service stand-in.
    const qint64 group = _launcher.processId();
    ::kill(static_cast<pid_t>(-group), SIGTERM);
    if (!_launcher.waitForFinished(15000)) {
        ::kill(static_cast<pid_t>(-group), SIGKILL);
        _launcher.waitForFinished(5000);
    }
    // The launcher may end before what it started (the bus it runs under goes first); the next
    // test needs the service's fixed ports, so the whole group must be gone.
    for (int i = 0; i < 150 && ::kill(static_cast<pid_t>(-group), 0) == 0; ++i)
        ::usleep(100 * 1000);
    ::kill(static_cast<pid_t>(-group), SIGKILL);
}

void LocalClient::useOwnProxyPorts() {
    const QString configs = QDir(_folder).filePath(QStringLiteral("data/com.tarnel.tarnelg/configs"));
    QDir().mkpath(configs);
    QFile file(QDir(configs).filePath(QStringLiteral("app_config.json")));
    // The client merges what the file lacks from its defaults.
    if (file.open(QIODevice::WriteOnly))
        file.write(QStringLiteral(R"({"port": %1, "socks-port": %2, "mixed-port": %3})")
                       .arg(kOwnMixedPort - 2)
                       .arg(kOwnMixedPort - 1)
                       .arg(kOwnMixedPort)
                       .toUtf8());
}

void LocalClient::setEnvironment(const QString &name, const QString &value) {
    _environment.insert(name, value);
}

bool LocalClient::start(int timeoutMs) {
    _launcher.setProcessEnvironment(_environment);
    _launcher.setProcessChannelMode(QProcess::MergedChannels);
    _launcher.setStandardOutputFile(QDir(_folder).filePath(QStringLiteral("launcher.log")));
    _launcher.setChildProcessModifier([] { ::setpgid(0, 0); });
    // The service's ports are fixed: another checkout's suite or a demo may hold them for a while.
    // The launcher then refuses at once, and the start is tried again until they are free.
    const auto portsFreeBy = std::chrono::steady_clock::now() + std::chrono::seconds(kPortsWaitSeconds);
    const std::string socket = _environment.value(QStringLiteral("RUVENA_UI_DRIVER_SOCKET")).toStdString();
    for (;;) {
        _launcher.start(QStringLiteral("bash"),
                        {QStringLiteral(RUVENA_SOURCE_DIR "/scripts/lib/launch-local"), QStringLiteral("--folder"),
                         _folder, QStringLiteral("--preload"),
                         localBuild() + QStringLiteral("/tools/ui-driver/libruvena-ui-driver.so")});
        if (!_launcher.waitForStarted(5000))
            return false;
        // A launcher that gives up (a port taken, a stand-in that died) ends the wait at once.
        for (int waited = 0; waited < timeoutMs; waited += 250) {
            if (_driver.connect(socket, 250))
                return true;
            if (_launcher.state() == QProcess::NotRunning || _launcher.waitForFinished(0))
                break;
        }
        if (_launcher.state() != QProcess::NotRunning)
            return false;
        if (!output().contains(QStringLiteral(" is taken ")) || std::chrono::steady_clock::now() > portsFreeBy)
            return false;
        ::usleep(1000 * 1000);
    }
}

qint64 LocalClient::clientPid() const {
    QFile file(QDir(_folder).filePath(QStringLiteral("client.pid")));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().trimmed().toLongLong();
}

std::optional<int> LocalClient::waitForExit(int timeoutMs) {
    if (!_launcher.waitForFinished(timeoutMs) && _launcher.state() != QProcess::NotRunning)
        return std::nullopt;
    return _launcher.exitCode();
}

QString LocalClient::output() const {
    QFile file(QDir(_folder).filePath(QStringLiteral("launcher.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString LocalClient::findFile(const QString &name) const {
    QDirIterator it(_folder, {name}, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

QStringList LocalClient::controlSockets() const {
    // The client binds its control socket before its folders are known (in /tmp); the core it
    // started names the path on its first line.
    static const QRegularExpression started(QStringLiteral("core stand-in started: (\\S+\\.sock)"));
    QStringList sockets;
    QString logs = output();
    QDirIterator it(QDir(_folder).filePath(QStringLiteral("data")), {QStringLiteral("app_*.log")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile log(it.next());
        if (log.open(QIODevice::ReadOnly))
            logs += QString::fromUtf8(log.readAll());
    }
    auto matches = started.globalMatch(logs);
    while (matches.hasNext()) {
        const QString path = matches.next().captured(1);
        if (QFileInfo::exists(path) && !sockets.contains(path))
            sockets << path;
    }
    return sockets;
}

QString LocalClient::networksetup(const QStringList &arguments) const {
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MACOS_STANDIN_STATE"), QDir(_folder).filePath(QStringLiteral("standin-state")));
    environment.remove(QStringLiteral("MACOS_STANDIN_JOURNAL"));
    tool.setProcessEnvironment(environment);
    tool.setStandardInputFile(QProcess::nullDevice());
    tool.start(QStringLiteral(RUVENA_SOURCE_DIR "/tools/macos-standins/networksetup"), arguments);
    tool.waitForFinished(10000);
    return QString::fromUtf8(tool.readAllStandardOutput());
}

QStringList LocalClient::enabledServices() const {
    QStringList services;
    const QStringList lines = networksetup({QStringLiteral("-listallnetworkservices")}).split(QLatin1Char('\n'));
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (!lines[i].isEmpty() && !lines[i].startsWith(QLatin1Char('*')))
            services << lines[i];
    return services;
}

namespace {

using Json = nlohmann::ordered_json;

} // namespace

bool LocalClient::signIn(std::string *problem) {
    return MainRoad::signIn(_driver, problem);
}

bool LocalClient::switchProxyOn(std::string *problem) {
    if (!MainRoad::switchOn(_driver, problem))
        return false;
    // The system proxy follows right after the start.
    for (int i = 0; i < 100 && systemProxyPort() == 0; ++i)
        ::usleep(100 * 1000);
    if (systemProxyPort() == 0) {
        if (problem)
            *problem = "the system proxy was not set";
        return false;
    }
    return true;
}

int LocalClient::systemProxyPort() const {
    const QStringList services = enabledServices();
    if (services.isEmpty())
        return 0;
    const QString answer = networksetup({QStringLiteral("-getwebproxy"), services.first()});
    if (!answer.contains(QStringLiteral("Enabled: Yes")))
        return 0;
    for (const QString &line : answer.split(QLatin1Char('\n')))
        if (line.startsWith(QStringLiteral("Port: ")))
            return line.mid(6).toInt();
    return 0;
}

bool LocalClient::proxiesOn(const QString &service) const {
    for (const char *option : {"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy"})
        if (!networksetup({QString::fromLatin1(option), service}).contains(QStringLiteral("Enabled: Yes")))
            return false;
    return true;
}

bool LocalClient::proxiesOff(const QString &service) const {
    for (const char *option : {"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy"})
        if (!networksetup({QString::fromLatin1(option), service}).contains(QStringLiteral("Enabled: No")))
            return false;
    return true;
}

QString LocalClient::screenshot(const QString &name) {
    // Beside every other test's screenshots, so they outlive the test's folder and can be looked at.
    const QString dir = QStringLiteral(RUVENA_BINARY_DIR "/screenshots/e2e");
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(name + QStringLiteral(".png"));
    _driver.send(Json{{"cmd", "grab"}, {"path", path.toStdString()}});
    return path;
}

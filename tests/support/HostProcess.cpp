#include "support/HostProcess.h"

#include "support/EventWait.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>

#include <gtest/gtest.h>

HostProcess::HostProcess(const QString &binDir, const QProcessEnvironment &environment, const QString &name)
    : _socket(QDir(environment.value(QStringLiteral("XDG_RUNTIME_DIR"))).filePath(name + QStringLiteral(".sock"))) {
    QProcessEnvironment own = environment;
    own.insert(QStringLiteral("RUVENA_APP_STANDIN_SOCKET"), _socket);
    _process.setProcessEnvironment(own);
    _process.setProgram(QDir(binDir).filePath(QStringLiteral("RuvenaMac")));
    QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] { _out += _process.readAllStandardOutput(); });
    QObject::connect(&_process, &QProcess::readyReadStandardError, [this] { _err += _process.readAllStandardError(); });
}

HostProcess::~HostProcess() {
    if (_process.state() != QProcess::NotRunning) {
        _process.kill();
        _process.waitForFinished();
    }
}

void HostProcess::start() {
    _process.start();
    ASSERT_TRUE(_process.waitForStarted()) << _process.errorString().toStdString();
}

std::optional<int> HostProcess::waitForExit(int ms) {
    if (!waitUntil([&] { return _process.state() == QProcess::NotRunning; }, ms))
        return std::nullopt;
    _out += _process.readAllStandardOutput();
    _err += _process.readAllStandardError();
    if (_process.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return _process.exitCode();
}

QStringList HostProcess::lines() {
    return QString::fromUtf8(_out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString HostProcess::errorText() {
    return QString::fromUtf8(_err);
}

bool HostProcess::waitForLine(const QString &line, int ms) {
    return waitUntil([&] { return lines().contains(line); }, ms);
}

int HostProcess::count(const QString &line) {
    return int(lines().count(line));
}

QJsonObject HostProcess::call(const QString &channel, const QString &method, const QJsonValue &arguments) {
    return request({{QStringLiteral("channel"), channel},
                    {QStringLiteral("method"), method},
                    {QStringLiteral("arguments"), arguments}});
}

QJsonObject HostProcess::act(const QString &action) {
    return request({{QStringLiteral("action"), action}});
}

QJsonObject HostProcess::request(const QJsonObject &request) {
    QLocalSocket socket;
    socket.connectToServer(_socket);
    if (!socket.waitForConnected(5000))
        return {{QStringLiteral("kind"), QStringLiteral("no connection: ") + socket.errorString()}};
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    socket.flush();
    // The loop keeps turning meanwhile, so the host's output is read as it comes.
    if (!waitUntil([&] { return socket.canReadLine() || socket.state() != QLocalSocket::ConnectedState; }, 10000) ||
        !socket.canReadLine())
        return {{QStringLiteral("kind"), QStringLiteral("no reply")}};
    return QJsonDocument::fromJson(socket.readLine()).object();
}

HostSandbox::HostSandbox() {
    const QString root = _root.path();
    for (const char *dir : {"bin", "home", "data", "config", "cache", "run", "tmp"})
        QDir(root).mkpath(QString::fromLatin1(dir));
    QFile::setPermissions(QDir(root).filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::copy(QStringLiteral(RUVENA_BINARY_DIR "/runner/RuvenaMac"), QDir(binDir()).filePath(QStringLiteral("RuvenaMac")));
    QFile::copy(QStringLiteral(RUVENA_BINARY_DIR "/tools/app-standin/libAppStandin.so"),
                QDir(binDir()).filePath(QStringLiteral("libApp.so")));

    _environment = QProcessEnvironment::systemEnvironment();
    _environment.insert(QStringLiteral("HOME"), QDir(root).filePath(QStringLiteral("home")));
    _environment.insert(QStringLiteral("XDG_DATA_HOME"), QDir(root).filePath(QStringLiteral("data")));
    _environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QDir(root).filePath(QStringLiteral("config")));
    _environment.insert(QStringLiteral("XDG_CACHE_HOME"), QDir(root).filePath(QStringLiteral("cache")));
    _environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QDir(root).filePath(QStringLiteral("run")));
    _environment.insert(QStringLiteral("TMPDIR"), QDir(root).filePath(QStringLiteral("tmp")));
    _environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    _environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _bus.address());
}

HostSandbox::~HostSandbox() = default;

PrivateBus::PrivateBus() {
    _daemon.setProgram(QStringLiteral("dbus-daemon"));
    _daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    _daemon.setProcessChannelMode(QProcess::SeparateChannels);
    _daemon.start();
    if (_daemon.waitForStarted() && waitUntil([&] { return _daemon.canReadLine(); }, 10000))
        _address = QString::fromUtf8(_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    _daemon.kill();
    _daemon.waitForFinished();
}

void HostSandbox::useRealApp() {
    const QString app = QDir(binDir()).filePath(QStringLiteral("libApp.so"));
    QFile::remove(app);
    QFile::copy(QStringLiteral(RUVENA_BINARY_DIR "/app/libApp.so"), app);
    QFile::link(QStringLiteral(RUVENA_BINARY_DIR "/assets"), QDir(binDir()).filePath(QStringLiteral("assets")));
}

std::unique_ptr<HostProcess> HostSandbox::process(const QString &name) {
    return std::make_unique<HostProcess>(binDir(), _environment, name);
}

int HostSandbox::postSignal(const QString &member) {
    QProcess send;
    send.setProcessEnvironment(_environment);
    send.start(QStringLiteral("dbus-send"),
               {QStringLiteral("--session"), QStringLiteral("--type=signal"), QStringLiteral("/com/tarnel/tarnelg"),
                QStringLiteral("com.tarnel.tarnelg.") + member});
    send.waitForFinished();
    return send.exitStatus() == QProcess::NormalExit ? send.exitCode() : -1;
}

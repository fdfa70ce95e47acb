#include "support/SurvivingCore.h"

#include "support/EventWait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTcpSocket>

namespace {

bool accepts(int port) {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return probe.waitForConnected(200);
}

QByteArray request(const QString &method, const QString &id, const std::optional<QString> &data = std::nullopt) {
    QJsonObject message{{QStringLiteral("method"), method}, {QStringLiteral("id"), id}};
    if (data)
        message[QStringLiteral("data")] = *data;
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

SurvivingCore::~SurvivingCore() {
    end();
}

bool SurvivingCore::start(const QString &executable, const QString &controlSocket, const QString &homeDir,
                          std::optional<int> port, const QString &pidFile) {
    end();
    QLocalServer::removeServer(controlSocket);
    if (!_control.listen(controlSocket))
        return false;
    _process.start(executable, {_control.fullServerName(), homeDir, QStringLiteral("3")});
    if (!_process.waitForStarted() || !waitUntil([&] { return _control.hasPendingConnections(); }, 10000))
        return false;
    QLocalSocket *channel = _control.nextPendingConnection();
    if (port) {
        const QString config = QStringLiteral(R"({"config":{"mixed-port":%1}})").arg(*port);
        channel->write(request(QStringLiteral("updateConfig"), QStringLiteral("1"), config) +
                       request(QStringLiteral("startListener"), QStringLiteral("2")));
        if (!waitUntil([&] { return accepts(*port); }, 10000))
            return false;
    }
    QDir().mkpath(QFileInfo(pidFile).absolutePath());
    QFile file(pidFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(QByteArray::number(_process.processId()));
    return true;
}

bool SurvivingCore::running() {
    return _process.state() != QProcess::NotRunning && !_process.waitForFinished(500);
}

void SurvivingCore::end() {
    if (_process.state() != QProcess::NotRunning) {
        _process.kill();
        _process.waitForFinished(5000);
    }
    _control.close();
}

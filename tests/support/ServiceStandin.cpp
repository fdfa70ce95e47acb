#include "support/ServiceStandin.h"

#include <QDeadlineTimer>

#include <gtest/gtest.h>

QStringList ServiceStandin::builtInKinds() {
    return {"https", "https", "http", "http", "https", "https", "https", "https"};
}

ServiceStandin::ServiceStandin(QStringList kinds, QStringList extraArgs) {
    QStringList args{QStringLiteral("--instances"), kinds.join(QLatin1Char(','))};
    args += extraArgs;
    _process.setProgram(QStringLiteral(RUVENA_BINARY_DIR "/tools/service-standin/service-standin"));
    _process.setArguments(args);
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start();
    if (!_process.waitForStarted(5000)) {
        ADD_FAILURE() << "service stand-in did not start: " << _process.errorString().toStdString();
        return;
    }
    const QByteArray first = readLine();
    const auto info = Json::parse(first.constBegin(), first.constEnd(), nullptr, false);
    if (info.is_discarded() || !info.contains("instances")) {
        ADD_FAILURE() << "service stand-in said: " << first.toStdString();
        return;
    }
    for (const auto &instance : info["instances"])
        _urls << QString::fromStdString(instance["url"].get<std::string>());
    _authority = QSslCertificate::fromData(QByteArray::fromStdString(info["caPem"].get<std::string>()));
}

ServiceStandin::~ServiceStandin() {
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.closeWriteChannel();
    if (!_process.waitForFinished(5000)) {
        _process.kill();
        _process.waitForFinished(2000);
    }
}

QByteArray ServiceStandin::readLine() {
    QDeadlineTimer deadline(5000);
    while (!_process.canReadLine()) {
        if (deadline.hasExpired() || !_process.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return {};
    }
    return _process.readLine().trimmed();
}

ServiceStandin::Json ServiceStandin::command(const Json &cmd) {
    _process.write(QByteArray::fromStdString(cmd.dump()) + '\n');
    const QByteArray line = readLine();
    auto answer = Json::parse(line.constBegin(), line.constEnd(), nullptr, false);
    if (answer.is_discarded() || !answer.value("ok", false)) {
        ADD_FAILURE() << "stand-in command " << cmd.dump() << " failed: " << line.toStdString();
        return Json::object();
    }
    return answer;
}

void ServiceStandin::fault(int instance, const QString &path, const QString &kind, std::optional<QString> msg) {
    Json cmd = {{"cmd", "fault"}, {"instance", instance}, {"path", path.toStdString()}, {"fault", kind.toStdString()}};
    if (msg)
        cmd["msg"] = msg->toStdString();
    command(cmd);
}

void ServiceStandin::script(int instance, const QString &path, int status, const QString &body) {
    command({{"cmd", "fault"},
             {"instance", instance},
             {"path", path.toStdString()},
             {"fault", "script"},
             {"status", status},
             {"body", body.toStdString()}});
}

void ServiceStandin::trickle(int instance, const QString &path, qint64 intervalMs) {
    command({{"cmd", "fault"}, {"instance", instance}, {"path", path.toStdString()}, {"fault", "trickle"},
             {"interval", intervalMs}});
}

void ServiceStandin::huge(int instance, const QString &path, qint64 size) {
    command({{"cmd", "fault"}, {"instance", instance}, {"path", path.toStdString()}, {"fault", "huge"}, {"size", size}});
}

void ServiceStandin::hugeLength(int instance, const QString &path, qint64 size) {
    command({{"cmd", "fault"}, {"instance", instance}, {"path", path.toStdString()}, {"fault", "hugeLength"},
             {"size", size}});
}

qint64 ServiceStandin::bodyBytesSent() {
    return command({{"cmd", "sent"}}).value("bytes", qint64(-1));
}

void ServiceStandin::down(int instance) {
    command({{"cmd", "down"}, {"instance", instance}});
}

void ServiceStandin::up(int instance) {
    command({{"cmd", "up"}, {"instance", instance}});
}

void ServiceStandin::addUser(const QString &email, const QString &password, const QString &name) {
    command({{"cmd", "addUser"},
             {"email", email.toStdString()},
             {"password", password.toStdString()},
             {"name", name.toStdString()}});
}

void ServiceStandin::expireTokens() {
    command({{"cmd", "expireTokens"}});
}

void ServiceStandin::setRecord(const QString &record, const Json &value) {
    command({{"cmd", "set"}, {"record", record.toStdString()}, {"value", value}});
}

ServiceStandin::Json ServiceStandin::requests(bool clear) {
    return command({{"cmd", "requests"}, {"clear", clear}}).value("requests", Json::array());
}

ServiceStandin::Json ServiceStandin::requestsTo(const QString &path) {
    Json matching = Json::array();
    for (const auto &request : requests()) {
        if (request["path"] == path.toStdString())
            matching.push_back(request);
    }
    return matching;
}

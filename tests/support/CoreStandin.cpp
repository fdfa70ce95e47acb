#include "support/CoreStandin.h"

#include "foundation/PathManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

CoreStandin::CoreStandin(const QString &dir)
    : _dir(dir), _transcript(QDir(dir).filePath(QStringLiteral("core-transcript.log"))) {
    QDir().mkpath(dir);
    qputenv("CORE_STANDIN_TRANSCRIPT", QFile::encodeName(_transcript));
    qunsetenv("CORE_STANDIN_SCENARIO");
}

CoreStandin::~CoreStandin() {
    qunsetenv("CORE_STANDIN_TRANSCRIPT");
    qunsetenv("CORE_STANDIN_SCENARIO");
}

QString CoreStandin::builtExecutable() {
    return QStringLiteral(RUVENA_BINARY_DIR "/assets/help/libclash-helper");
}

void CoreStandin::installAtCorePath() {
    const QString target = PathManager::getInstance().getClashCorePath();
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile::remove(target);
    if (!QFile::copy(builtExecutable(), target))
        throw std::runtime_error("cannot install the stand-in core");
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void CoreStandin::setScenario(const nlohmann::ordered_json &scenario) {
    _scenario = scenario;
    writeScenario();
}

void CoreStandin::keepMixedPortClosed(bool closed) {
    if (_mixedPortClosed == closed)
        return;
    _mixedPortClosed = closed;
    writeScenario();
}

void CoreStandin::writeScenario() {
    nlohmann::ordered_json scenario = _scenario;
    if (_mixedPortClosed)
        scenario["listen"] = false;
    const QString path = QDir(_dir).filePath(QStringLiteral("core-scenario.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write the scenario");
    file.write(QByteArray::fromStdString(scenario.dump()));
    file.close();
    qputenv("CORE_STANDIN_SCENARIO", QFile::encodeName(path));
}

QList<QByteArray> CoreStandin::transcript() const {
    QFile file(_transcript);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

std::vector<CoreStandin::Received> CoreStandin::received() const {
    using Json = nlohmann::ordered_json;
    std::vector<Received> lines;
    for (const QByteArray &raw : transcript()) {
        const Json object = Json::parse(raw.toStdString());
        Received line{QString::fromStdString(object["method"].get<std::string>()), object.value("data", Json())};
        if (line.data.is_string()) {
            Json inner = Json::parse(line.data.get<std::string>(), nullptr, false);
            if (!inner.is_discarded() && (inner.is_object() || inner.is_array()))
                line.data = inner;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<CoreStandin::Received> CoreStandin::received(const QString &method) const {
    std::vector<Received> lines;
    for (Received &line : received())
        if (line.method == method)
            lines.push_back(std::move(line));
    return lines;
}

QStringList CoreStandin::methods() const {
    QStringList names;
    for (const Received &line : received())
        names << line.method;
    return names;
}

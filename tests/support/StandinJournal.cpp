#include "support/StandinJournal.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

namespace {

QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const char *const kVariables[] = {"MACOS_STANDIN_JOURNAL", "MACOS_STANDIN_STATE", "MACOS_STANDIN_SUDO_PASSWORD",
                                  "MACOS_STANDIN_SCAN_CMDLINE", "MACOS_STANDIN_SUDO_MODE", "MACOS_STANDIN_GROUPS",
                                  "MACOS_STANDIN_SUDO_HOLD", "MACOS_STANDIN_SUDO_PASSWD_TRIES",
                                  "MACOS_STANDIN_OWNERSHIP_IGNORED"};

} // namespace

MacStandins::MacStandins(const QString &dir, const QString &sudoPassword)
    : _saved(SystemTools::instance()), _journal(QDir(dir).filePath(QStringLiteral("journal"))) {
    QDir().mkpath(_journal);
    qputenv("MACOS_STANDIN_JOURNAL", QFile::encodeName(_journal));
    qputenv("MACOS_STANDIN_STATE", QFile::encodeName(QDir(dir).filePath(QStringLiteral("standin-state"))));
    qputenv("MACOS_STANDIN_SUDO_PASSWORD", sudoPassword.toUtf8());
    qputenv("MACOS_STANDIN_SCAN_CMDLINE", "1");
    SystemTools::instance().pointAt(folder());
}

MacStandins::~MacStandins() {
    SystemTools::instance() = _saved;
    for (const char *name : kVariables)
        qunsetenv(name);
}

void MacStandins::setSudoMode(const QString &mode) {
    if (mode.isEmpty())
        qunsetenv("MACOS_STANDIN_SUDO_MODE");
    else
        qputenv("MACOS_STANDIN_SUDO_MODE", mode.toUtf8());
}

void MacStandins::setGroups(const QString &groups) {
    qputenv("MACOS_STANDIN_GROUPS", groups.toUtf8());
}

void MacStandins::setPasswdTries(int tries) {
    qputenv("MACOS_STANDIN_SUDO_PASSWD_TRIES", QByteArray::number(tries));
}

QString MacStandins::folder() {
    return QStringLiteral(RUVENA_SOURCE_DIR "/tools/macos-standins");
}

QString MacStandins::ask(const QString &tool, const QStringList &arguments) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("MACOS_STANDIN_JOURNAL"));
    process.setProcessEnvironment(environment);
    process.start(QDir(folder()).filePath(tool), arguments);
    process.closeWriteChannel();
    process.waitForFinished(5000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

std::vector<StandinCall> MacStandins::calls() const {
    std::vector<StandinCall> calls;
    const QStringList entries = QDir(_journal).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &entry : entries) {
        const QString path = QDir(_journal).filePath(entry);
        StandinCall call;
        call.tool = entry.section(QLatin1Char('-'), 1);
        const QByteArray argv = readAll(QDir(path).filePath(QStringLiteral("argv")));
        for (const QByteArray &argument : argv.split('\0').mid(0, argv.count('\0')))
            call.arguments << QString::fromUtf8(argument);
        call.input = readAll(QDir(path).filePath(QStringLiteral("stdin")));
        const QString hits = QString::fromUtf8(readAll(QDir(path).filePath(QStringLiteral("cmdline-hits")))).trimmed();
        if (!hits.isEmpty())
            call.cmdlineHits = hits.split(QLatin1Char('\n'));
        calls.push_back(std::move(call));
    }
    return calls;
}

std::vector<StandinCall> MacStandins::callsOf(const QString &tool) const {
    std::vector<StandinCall> matching;
    for (auto &call : calls())
        if (call.tool == tool)
            matching.push_back(std::move(call));
    return matching;
}

SudoHold::SudoHold(const QString &dir) : _release(QDir(dir).filePath(QStringLiteral("sudo-release"))) {
    QFile::remove(_release);
    qputenv("MACOS_STANDIN_SUDO_HOLD", QFile::encodeName(_release));
}

SudoHold::~SudoHold() {
    release();
    qunsetenv("MACOS_STANDIN_SUDO_HOLD");
}

bool SudoHold::waiting() const {
    return QFile::exists(_release + QStringLiteral(".held"));
}

void SudoHold::release() {
    QFile file(_release);
    file.open(QIODevice::WriteOnly);
}

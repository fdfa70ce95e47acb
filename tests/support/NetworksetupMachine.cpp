#include "support/NetworksetupMachine.h"

#include <QDir>
#include <QFile>

// The stand-in's keys: the option's name without "-set" and "proxy".
const std::array<const char *, NetworksetupMachine::kKinds> NetworksetupMachine::kKindNames{"web", "secureweb",
                                                                                           "socksfirewall"};
const std::array<const char *, NetworksetupMachine::kKinds> NetworksetupMachine::kGetOptions{
    "-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy"};
const std::array<const char *, NetworksetupMachine::kKinds> NetworksetupMachine::kSetOptions{
    "-setwebproxy", "-setsecurewebproxy", "-setsocksfirewallproxy"};
const std::array<const char *, NetworksetupMachine::kKinds> NetworksetupMachine::kStateOptions{
    "-setwebproxystate", "-setsecurewebproxystate", "-setsocksfirewallproxystate"};
const QStringList NetworksetupMachine::kDefaultBypass{QStringLiteral("*.local"), QStringLiteral("169.254/16")};

namespace {

const QChar kTab = QLatin1Char('\t');
const QChar kUnitSeparator = QChar(0x1f);

QString yesNo(bool on) {
    return on ? QStringLiteral("Yes") : QStringLiteral("No");
}

QString key(const char *kind, const char *field) {
    return QString::fromLatin1(kind) + QLatin1Char('.') + QString::fromLatin1(field);
}

} // namespace

QString NetworksetupMachine::file(const QString &name) const {
    return QDir(_dir).filePath(name);
}

QStringList NetworksetupMachine::lines(const QString &name) const {
    QFile in(file(name));
    if (!in.open(QIODevice::ReadOnly))
        return {};
    QStringList result = QString::fromUtf8(in.readAll()).split(QLatin1Char('\n'));
    result.removeAll(QString());
    return result;
}

void NetworksetupMachine::writeLines(const QString &name, const QStringList &lines) const {
    QDir().mkpath(_dir);
    QFile out(file(name) + QStringLiteral(".new"));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    for (const QString &line : lines)
        out.write((line + QLatin1Char('\n')).toUtf8());
    out.close();
    // Replaced at once, as the tool replaces its own files: a run never reads half a file.
    QFile::remove(file(name));
    QFile::rename(file(name) + QStringLiteral(".new"), file(name));
}

void NetworksetupMachine::appendLine(const QString &name, const QString &line) const {
    writeLines(name, lines(name) << line);
}

NetworksetupMachine::Settings NetworksetupMachine::settings() const {
    Settings result;
    for (const QString &line : lines(QStringLiteral("settings"))) {
        const QStringList fields = line.split(kTab);
        if (fields.size() >= 3)
            result[{fields[0], fields[1]}] = fields.mid(2).join(kTab);
    }
    return result;
}

void NetworksetupMachine::writeSettings(const Settings &settings) const {
    QStringList out;
    for (auto it = settings.begin(); it != settings.end(); ++it)
        out << it.key().first + kTab + it.key().second + kTab + it.value();
    writeLines(QStringLiteral("settings"), out);
}

void NetworksetupMachine::put(Settings &settings, const Service &service) {
    for (int k = 0; k < kKinds; ++k) {
        const Proxy &proxy = service.proxies[k];
        settings[{service.name, key(kKindNames[k], "enabled")}] = yesNo(proxy.enabled);
        settings[{service.name, key(kKindNames[k], "server")}] = proxy.server;
        settings[{service.name, key(kKindNames[k], "port")}] = QString::number(proxy.port);
    }
    settings[{service.name, QStringLiteral("auto.enabled")}] = yesNo(service.autoProxy);
    settings[{service.name, QStringLiteral("bypass")}] = service.bypass.join(kUnitSeparator);
    settings[{service.name, QStringLiteral("device")}] = service.device;
}

void NetworksetupMachine::reset(const std::vector<Service> &services) const {
    QStringList names;
    Settings all;
    for (const Service &service : services) {
        names << (service.active ? QString() : QStringLiteral("*")) + service.name;
        put(all, service);
    }
    writeLines(QStringLiteral("services"), names);
    writeSettings(all);
    heal();
}

std::vector<NetworksetupMachine::Service> NetworksetupMachine::read() const {
    const Settings all = settings();
    const auto value = [&all](const QString &service, const QString &key) -> std::optional<QString> {
        const auto found = all.find({service, key});
        return found == all.end() ? std::nullopt : std::optional<QString>(*found);
    };
    std::vector<Service> services;
    for (const QString &line : lines(QStringLiteral("services"))) {
        Service service;
        service.active = !line.startsWith(QLatin1Char('*'));
        service.name = service.active ? line : line.mid(1);
        for (int k = 0; k < kKinds; ++k) {
            Proxy &proxy = service.proxies[k];
            proxy.enabled = value(service.name, key(kKindNames[k], "enabled")) == QStringLiteral("Yes");
            proxy.server = value(service.name, key(kKindNames[k], "server")).value_or(QString());
            proxy.port = value(service.name, key(kKindNames[k], "port")).value_or(QStringLiteral("0")).toInt();
        }
        service.autoProxy = value(service.name, QStringLiteral("auto.enabled")) == QStringLiteral("Yes");
        if (const std::optional<QString> bypass = value(service.name, QStringLiteral("bypass"))) {
            service.bypass = bypass->split(kUnitSeparator);
            service.bypass.removeAll(QString());
        }
        service.device = value(service.name, QStringLiteral("device")).value_or(QString());
        services.push_back(service);
    }
    return services;
}

void NetworksetupMachine::write(const Service &service) const {
    Settings all = settings();
    put(all, service);
    writeSettings(all);
}

void NetworksetupMachine::setActive(const QString &name, bool active) const {
    QStringList names = lines(QStringLiteral("services"));
    for (QString &line : names)
        if (line == name || line == QStringLiteral("*") + name)
            line = (active ? QString() : QStringLiteral("*")) + name;
    writeLines(QStringLiteral("services"), names);
}

void NetworksetupMachine::add(const Service &service) const {
    appendLine(QStringLiteral("services"), (service.active ? QString() : QStringLiteral("*")) + service.name);
    write(service);
}

void NetworksetupMachine::remove(const QString &name) const {
    QStringList names = lines(QStringLiteral("services"));
    names.removeAll(name);
    names.removeAll(QStringLiteral("*") + name);
    writeLines(QStringLiteral("services"), names);
    Settings all = settings();
    for (auto it = all.begin(); it != all.end();)
        it = it.key().first == name ? all.erase(it) : std::next(it);
    writeSettings(all);
}

void NetworksetupMachine::rename(const QString &name, const QString &newName) const {
    QStringList names = lines(QStringLiteral("services"));
    for (QString &line : names)
        if (line == name || line == QStringLiteral("*") + name)
            line = (line == name ? QString() : QStringLiteral("*")) + newName;
    writeLines(QStringLiteral("services"), names);
    Settings all = settings();
    const QPair<QString, QString> port{name, QStringLiteral("hardwareport")};
    // The hardware port was named after the service until now; it keeps that name.
    if (!all.contains(port))
        all[port] = name;
    Settings renamed;
    for (auto it = all.begin(); it != all.end(); ++it)
        renamed[{it.key().first == name ? newName : it.key().first, it.key().second}] = it.value();
    writeSettings(renamed);
}

void NetworksetupMachine::failOnce(const QString &option, const QString &service) const {
    appendLine(QStringLiteral("fail-once"), option + kTab + service);
}

void NetworksetupMachine::errorAtStatusZero(const QString &option, const QString &service) const {
    appendLine(QStringLiteral("error-status-0"), option + kTab + service);
}

void NetworksetupMachine::failService(const QString &service) const {
    appendLine(QStringLiteral("failing"), service);
}

void NetworksetupMachine::heal() const {
    for (const char *name : {"failing", "fail-once", "error-status-0"})
        writeLines(QString::fromLatin1(name), {});
}

QString NetworksetupMachine::describe(const Service &service) {
    QStringList parts;
    parts << service.name + (service.active ? QString() : QStringLiteral(" (inactive)"));
    for (int k = 0; k < kKinds; ++k) {
        const Proxy &proxy = service.proxies[k];
        parts << QString::fromLatin1(kKindNames[k]) + QLatin1Char('=') + (proxy.enabled ? QStringLiteral("on ") : QStringLiteral("off ")) +
                     proxy.server + QLatin1Char(':') + QString::number(proxy.port);
    }
    parts << QStringLiteral("bypass=[") + service.bypass.join(QLatin1Char(',')) + QLatin1Char(']');
    parts << QStringLiteral("pac=") + (service.autoProxy ? QStringLiteral("on") : QStringLiteral("off"));
    if (!service.device.isEmpty())
        parts << QStringLiteral("device=") + service.device;
    return parts.join(QStringLiteral(" "));
}

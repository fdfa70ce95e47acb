#include "desktop/proxy/ProxyRecord.h"

#include "foundation/FileUtils.h"
#include "models/BoundedJson.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;
using system_proxy::ProxySetting;

// A record names a few services; anything near this size is not one of ours.
constexpr qint64 kMaxRecordBytes = 256 * 1024;

Json settingToJson(const ProxySetting &setting) {
    return Json{{"enabled", setting.enabled},
                {"server", setting.server.toStdString()},
                {"port", setting.port},
                {"authenticated", setting.authenticated}};
}

ProxySetting settingFromJson(const Json &json) {
    ProxySetting setting;
    setting.enabled = json.at("enabled").get<bool>();
    setting.server = QString::fromStdString(json.at("server").get<std::string>());
    setting.port = json.at("port").get<int>();
    // A record written before the flag was kept has none: such a proxy counts as not asking.
    setting.authenticated = json.contains("authenticated") && json.at("authenticated").get<bool>();
    return setting;
}

// The record's name of each proxy, and where a give-back of it is kept.
struct GiveBackKey {
    const char *name;
    std::optional<ProxySetting> ProxyRecord::GiveBacks::*target;
};

const GiveBackKey kGiveBackKeys[] = {
    {"web", &ProxyRecord::GiveBacks::web},
    {"secure-web", &ProxyRecord::GiveBacks::secureWeb},
    {"socks", &ProxyRecord::GiveBacks::socks},
};

Json giveBacksToJson(const ProxyRecord::GiveBacks &begun) {
    Json json = Json::object();
    for (const GiveBackKey &key : kGiveBackKeys)
        if (const std::optional<ProxySetting> &target = begun.*key.target)
            json[key.name] = Json{{"enabled", target->enabled}, {"server", target->server.toStdString()}, {"port", target->port}};
    return json;
}

ProxyRecord::GiveBacks giveBacksFromJson(const Json &json) {
    ProxyRecord::GiveBacks begun;
    // Anything but an object is refused like any other value of the wrong type.
    (void)json.get_ref<const Json::object_t &>();
    for (const GiveBackKey &key : kGiveBackKeys) {
        if (!json.contains(key.name))
            continue;
        const Json &target = json.at(key.name);
        ProxySetting setting;
        setting.enabled = target.at("enabled").get<bool>();
        setting.server = QString::fromStdString(target.at("server").get<std::string>());
        setting.port = target.at("port").get<int>();
        begun.*key.target = setting;
    }
    return begun;
}

} // namespace

const ProxyRecord::Service *ProxyRecord::find(const QString &name) const {
    const auto found = std::find_if(services.begin(), services.end(), [&](const Service &s) { return s.name == name; });
    return found == services.end() ? nullptr : &*found;
}

ProxyRecord::Service ProxyRecord::entryOf(const QString &name) const {
    if (const Service *found = find(name))
        return *found;
    Service none;
    none.name = name;
    return none;
}

void ProxyRecord::drop(const QString &name) {
    std::erase_if(services, [&](const Service &s) { return s.name == name; });
}

std::vector<ProxyRecord::Rename> ProxyRecord::followRenames(const QList<system_proxy::NetworkService> &listed,
                                                           QStringList *superseded) {
    // A service keeps its device whatever the user calls it, and no two services share one: an
    // entry whose device is listed belongs to the service there, even when another service bears
    // the entry's name by now (two names swapped, or a name given on to another service).
    const auto onDevice = [&listed](const QString &device) -> const system_proxy::NetworkService * {
        if (device.isEmpty())
            return nullptr;
        for (const system_proxy::NetworkService &service : listed)
            if (service.device == device)
                return &service;
        return nullptr;
    };
    QStringList found;
    for (const Service &entry : services)
        if (const system_proxy::NetworkService *service = onDevice(entry.device))
            found << service->name;
    std::vector<Rename> renamed;
    std::vector<Service> kept;
    QStringList names;
    for (Service &entry : services) {
        const system_proxy::NetworkService *service = onDevice(entry.device);
        const QString name = service ? service->name : entry.name;
        // Found by name only, an entry whose name another entry's device now bears is not that
        // service's: its own service is gone.
        if (names.contains(name) || (!service && found.contains(name))) {
            if (superseded)
                *superseded << entry.name;
            continue;
        }
        if (name != entry.name) {
            renamed.push_back({entry.name, name, entry.device});
            entry.name = name;
        }
        names << name;
        kept.push_back(std::move(entry));
    }
    services = std::move(kept);
    return renamed;
}

std::optional<ProxyRecord> ProxyRecord::load(const QString &path, QString *error, QString *distrusted) {
    ProxyRecord record;
    QFile file(path);
    if (!file.exists())
        return record;
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return std::nullopt;
    }
    // Judged on the file opened, not on the name: the name may be given another file meanwhile.
    struct stat info {};
    if (::fstat(file.handle(), &info) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return std::nullopt;
    }
    if (info.st_uid != ::geteuid()) {
        *distrusted = QStringLiteral("文件属于另一个用户 (uid ") + QString::number(info.st_uid) + QLatin1Char(')');
        return record;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *distrusted = QStringLiteral("文件可被其他用户写入 (权限 ") +
                      QString::number(info.st_mode & 07777, 8).rightJustified(4, QLatin1Char('0')) + QLatin1Char(')');
        return record;
    }
    if (info.st_size > kMaxRecordBytes) {
        *error = QStringLiteral("文件过大");
        return std::nullopt;
    }
    try {
        const QByteArray text = file.read(kMaxRecordBytes);
        const Json json = decodeJson(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
        for (const Json &port : json.at("ports"))
            record.ports << port.get<int>();
        for (const Json &entry : json.at("services")) {
            Service service;
            service.name = QString::fromStdString(entry.at("name").get<std::string>());
            // A record written before devices were kept has none: its services are found by name only.
            if (entry.contains("device"))
                service.device = QString::fromStdString(entry.at("device").get<std::string>());
            service.before.web = settingFromJson(entry.at("web"));
            service.before.secureWeb = settingFromJson(entry.at("secure-web"));
            service.before.socks = settingFromJson(entry.at("socks"));
            for (const Json &domain : entry.at("bypass"))
                service.before.bypass << QString::fromStdString(domain.get<std::string>());
            // A record written before give-backs were recorded ahead has none begun.
            if (entry.contains("give-back"))
                service.begun = giveBacksFromJson(entry.at("give-back"));
            record.services.push_back(std::move(service));
        }
    } catch (const std::exception &e) {
        *error = QString::fromUtf8(e.what());
        return std::nullopt;
    }
    return record;
}

bool ProxyRecord::save(const QString &path, QString *error) const {
    if (empty()) {
        if (QFile::exists(path) && !QFile::remove(path)) {
            *error = QStringLiteral("无法删除 ") + path;
            return false;
        }
        return true;
    }
    Json json{{"ports", Json::array()}, {"services", Json::array()}};
    for (int port : ports)
        json["ports"].push_back(port);
    for (const Service &service : services) {
        Json bypass = Json::array();
        for (const QString &domain : service.before.bypass)
            bypass.push_back(domain.toStdString());
        Json entry{{"name", service.name.toStdString()},
                   {"device", service.device.toStdString()},
                   {"web", settingToJson(service.before.web)},
                   {"secure-web", settingToJson(service.before.secureWeb)},
                   {"socks", settingToJson(service.before.socks)},
                   {"bypass", bypass}};
        if (!service.begun.empty())
            entry["give-back"] = giveBacksToJson(service.begun);
        json["services"].push_back(std::move(entry));
    }
    return FileUtils::writeBytesAtomically(path, QByteArray::fromStdString(json.dump()), error);
}

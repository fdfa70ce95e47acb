#include "models/AppConfigModel.h"

#include "foundation/Clock.h"
#include "foundation/LogExcerpt.h"
#include "models/JsonReader.h"
#include "models/JsonWriter.h"

namespace {

template<typename T>
void overlay(std::optional<T> &field, const std::optional<T> &change) {
    if (change)
        field = change;
}

// An entry's name as a log line shows it: a host name of the file may be of any length.
constexpr qsizetype kEntryNameChars = 64;

// JsonReader's reads with one difference when refused is given: a field that does not read is
// named there and read as absent, instead of failing the whole record.
class FieldReader {
public:
    using Refusals = std::vector<AppConfigModel::FieldRefusal>;

    FieldReader(const nlohmann::ordered_json &json, Refusals *refused)
        : _in(json, "AppConfigModel"), _refused(refused) {}

    std::optional<std::int64_t> number(const char *key) const { return guard(key, [&] { return _in.number(key); }); }
    std::optional<bool> boolean(const char *key) const { return guard(key, [&] { return _in.boolean(key); }); }
    std::optional<QString> text(const char *key) const { return guard(key, [&] { return _in.text(key); }); }
    std::optional<nlohmann::ordered_json> object(const char *key) const {
        return guard(key, [&] { return _in.object(key); });
    }
    std::optional<QStringList> textList(const char *key) const { return guard(key, [&] { return _in.textList(key); }); }
    std::optional<QDateTime> dateTime(const char *key) const { return guard(key, [&] { return _in.dateTime(key); }); }
    std::optional<AppConfigModel::TextMap> textMap(const char *key) const {
        return guard(key, [&] { return _in.textMap(key, skipper(key, "string 值")); });
    }
    std::optional<AppConfigModel::FlagMap> flagMap(const char *key) const {
        return guard(key, [&] { return _in.flagMap(key, skipper(key, "bool 值")); });
    }

private:
    template<typename Read>
    auto guard(const char *key, Read read) const -> decltype(read()) {
        try {
            return read();
        } catch (const JsonTypeError &error) {
            if (!_refused)
                throw;
            _refused->push_back({QString::fromUtf8(key), QString::fromUtf8(error.what())});
            return std::nullopt;
        }
    }

    // Without refused, an entry of another kind fails the whole record; with it, the entry is
    // named there and left out.
    JsonReader::SkipEntry skipper(const char *key, const char *expected) const {
        if (!_refused)
            return {};
        return [this, key, expected](const std::string &name, const nlohmann::ordered_json &entry) {
            const QString entryName = logExcerpt(QString::fromStdString(name), kEntryNameChars);
            _refused->push_back({QString::fromUtf8(key) + QLatin1Char('.') + entryName,
                                 QStringLiteral("AppConfigModel 字段 \"%1\" 的 \"%2\" 类型错误: 需要 %3, 实际为 %4")
                                     .arg(QString::fromUtf8(key), entryName, QString::fromUtf8(expected),
                                          QString::fromUtf8(entry.type_name()))});
        };
    }

    JsonReader _in;
    Refusals *_refused;
};

} // namespace

nlohmann::ordered_json AppConfigModel::defaultDns() {
    // A mainland-China public resolver first, a global one second.
    const auto resolvers = nlohmann::ordered_json::array({"223.5.5.5", "8.8.8.8"});
    nlohmann::ordered_json dns = nlohmann::ordered_json::object();
    dns["enable"] = true;
    dns["listen"] = "0.0.0.0:1153";
    dns["ipv6"] = false;
    dns["enhanced-mode"] = "fake-ip";
    dns["nameserver"] = resolvers;
    dns["proxy-server-nameserver"] = resolvers;
    return dns;
}

nlohmann::ordered_json AppConfigModel::defaultRouteExcludeAddresses() {
    return nlohmann::ordered_json::array({"1.0.0.0/8", "2.0.0.0/7"});
}

nlohmann::ordered_json AppConfigModel::defaultTun() {
    nlohmann::ordered_json tun = nlohmann::ordered_json::object();
    tun["enable"] = false;
    tun["stack"] = "system";
    tun["device"] = "utun33";
    tun["auto-route"] = true;
    tun["auto-redirect"] = true;
    tun["auto-detect-interface"] = true;
    tun["dns-hijack"] = nlohmann::ordered_json::array({"any:53"});
    tun["inet4-route-exclude-address"] = defaultRouteExcludeAddresses();
    return tun;
}

AppConfigModel::FlagMap AppConfigModel::defaultLogFilters() {
    return {{QStringLiteral("app"), true},     {QStringLiteral("http"), true},
            {QStringLiteral("mihomo"), false}, {QStringLiteral("subscribe"), false},
            {QStringLiteral("helper"), false}, {QStringLiteral("core"), false}};
}

AppConfigModel AppConfigModel::createDefault() {
    const QDateTime now = Clock::instance().now();
    AppConfigModel config;
    config.port = 10088;
    config.socksPort = 10089;
    config.mixedPort = 10090;
    // Off by default: an open, unauthenticated proxy on every network the laptop joins is unsafe.
    config.allowLan = false;
    config.mode = QStringLiteral("Rule");
    config.logLevel = QStringLiteral("info");
    config.ipv6 = false;
    config.externalController = QStringLiteral("127.0.0.1:10091");
    config.dns = defaultDns();
    config.tun = defaultTun();
    config.createdAt = now;
    config.updatedAt = now;
    config.logFilters = defaultLogFilters();
    config.minLogLevel = QStringLiteral("info");
    return config;
}

AppConfigModel AppConfigModel::copyWith(const AppConfigModel &changes) const {
    AppConfigModel copy = *this;
    overlay(copy.port, changes.port);
    overlay(copy.socksPort, changes.socksPort);
    overlay(copy.mixedPort, changes.mixedPort);
    overlay(copy.redirPort, changes.redirPort);
    overlay(copy.tproxyPort, changes.tproxyPort);
    overlay(copy.allowLan, changes.allowLan);
    overlay(copy.bindAddress, changes.bindAddress);
    overlay(copy.mode, changes.mode);
    overlay(copy.logLevel, changes.logLevel);
    overlay(copy.ipv6, changes.ipv6);
    overlay(copy.externalController, changes.externalController);
    overlay(copy.secret, changes.secret);
    overlay(copy.dns, changes.dns);
    overlay(copy.tun, changes.tun);
    overlay(copy.rules, changes.rules);
    overlay(copy.hosts, changes.hosts);
    overlay(copy.createdAt, changes.createdAt);
    overlay(copy.updatedAt, changes.updatedAt);
    overlay(copy.selectedProxies, changes.selectedProxies);
    overlay(copy.logFilters, changes.logFilters);
    overlay(copy.minLogLevel, changes.minLogLevel);
    return copy;
}

nlohmann::ordered_json AppConfigModel::toJson() const {
    JsonWriter out;
    out.put("port", port);
    out.put("socks-port", socksPort);
    out.put("mixed-port", mixedPort);
    out.put("redir-port", redirPort);
    out.put("tproxy-port", tproxyPort);
    out.put("allow-lan", allowLan);
    out.put("bind-address", bindAddress);
    out.put("mode", mode);
    out.put("log-level", logLevel);
    out.put("ipv6", ipv6);
    out.put("external-controller", externalController);
    out.put("secret", secret);
    out.put("dns", dns);
    out.put("tun", tun);
    out.put("rules", rules);
    out.put("hosts", hosts);
    out.put("created_at", createdAt);
    out.put("updated_at", updatedAt);
    out.put("selected_proxies", selectedProxies);
    out.put("log_filters", logFilters);
    out.put("min_log_level", minLogLevel);
    return out.take();
}

AppConfigModel AppConfigModel::fromJson(const nlohmann::ordered_json &json, std::vector<FieldRefusal> *refused) {
    const FieldReader in(json, refused);
    AppConfigModel config;
    config.port = in.number("port");
    config.socksPort = in.number("socks-port");
    config.mixedPort = in.number("mixed-port");
    config.redirPort = in.number("redir-port");
    config.tproxyPort = in.number("tproxy-port");
    config.allowLan = in.boolean("allow-lan");
    config.bindAddress = in.text("bind-address");
    config.mode = in.text("mode");
    config.logLevel = in.text("log-level");
    config.ipv6 = in.boolean("ipv6");
    config.externalController = in.text("external-controller");
    config.secret = in.text("secret");
    config.dns = in.object("dns");
    config.tun = in.object("tun");
    config.rules = in.textList("rules");
    config.hosts = in.textMap("hosts");
    config.createdAt = in.dateTime("created_at");
    config.updatedAt = in.dateTime("updated_at");
    config.selectedProxies = in.object("selected_proxies");
    config.logFilters = in.flagMap("log_filters");
    config.minLogLevel = in.text("min_log_level");
    return config;
}

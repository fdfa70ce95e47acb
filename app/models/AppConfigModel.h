#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// The client's persistent settings: the listener ports and options handed to the proxy core, its
// "dns" and "tun" sections as free-form maps, and the client's own log settings. Every field is
// optional. Treat a record as a value: make changes with copyWith, store them through
// AppConfigManager, which alone reads and writes "app_config.json".
struct AppConfigModel {
    using TextMap = std::vector<std::pair<QString, QString>>;
    using FlagMap = std::vector<std::pair<QString, bool>>;

    std::optional<std::int64_t> port{};                  // "port"
    std::optional<std::int64_t> socksPort{};             // "socks-port"
    std::optional<std::int64_t> mixedPort{};             // "mixed-port"
    std::optional<std::int64_t> redirPort{};             // "redir-port"
    std::optional<std::int64_t> tproxyPort{};            // "tproxy-port"
    std::optional<bool> allowLan{};                      // "allow-lan"
    std::optional<QString> bindAddress{};                // "bind-address"
    std::optional<QString> mode{};                       // "mode"
    std::optional<QString> logLevel{};                   // "log-level": the core's log level
    std::optional<bool> ipv6{};                          // "ipv6"
    std::optional<QString> externalController{};         // "external-controller"
    std::optional<QString> secret{};                     // "secret"
    std::optional<nlohmann::ordered_json> dns{};         // "dns": a JSON object
    std::optional<nlohmann::ordered_json> tun{};         // "tun": a JSON object
    std::optional<QStringList> rules{};                  // "rules"
    std::optional<TextMap> hosts{};                      // "hosts"
    std::optional<QDateTime> createdAt{};                // "created_at"
    std::optional<QDateTime> updatedAt{};                // "updated_at"
    std::optional<nlohmann::ordered_json> selectedProxies{}; // "selected_proxies": a JSON object
    std::optional<FlagMap> logFilters{};                 // "log_filters": log type name -> on
    std::optional<QString> minLogLevel{};                // "min_log_level": the client's own minimum level

    // The default settings; both time stamps are taken now.
    static AppConfigModel createDefault();
    static nlohmann::ordered_json defaultDns();
    static nlohmann::ordered_json defaultTun();
    static FlagMap defaultLogFilters();
    // The two entries "inet4-route-exclude-address" must hold.
    static nlohmann::ordered_json defaultRouteExcludeAddresses();

    // A new record in which every field present in changes replaces this record's field and every
    // absent one keeps the old value; a field cannot be cleared this way. Call it with designated
    // initialisers: config.copyWith({.mixedPort = 7890, .tun = tun}).
    AppConfigModel copyWith(const AppConfigModel &changes) const;

    // Keys in the order of the fields; absent fields leave no key.
    nlohmann::ordered_json toJson() const;

    // A field that was not read: its key (for an entry of a map, the map's key, "." and the
    // entry's name, cut to a length a log line can show) and why, naming the JSON types found but
    // never the value.
    struct FieldRefusal {
        QString field;
        QString reason;
    };
    // Throws JsonTypeError when json is not an object. A value of the wrong JSON type, a number
    // beyond 64 bits or a time stamp that does not parse throws JsonTypeError too, unless refused
    // is given: then every field that reads is kept and each one that does not is left absent and
    // named in refused. In "hosts" and "log_filters" only the entry that does not read is left
    // out, since each entry stands alone (one host's address, one log type's switch); "rules" is
    // read whole or not at all, since every rule catches only what the rules before it left, so a
    // list with one rule taken out routes differently from anything the user wrote. "dns", "tun"
    // and "selected_proxies" are the core's own free-form maps: they are read whole when they are
    // objects, and their members are checked where they are used.
    static AppConfigModel fromJson(const nlohmann::ordered_json &json, std::vector<FieldRefusal> *refused = nullptr);

    bool operator==(const AppConfigModel &) const = default;
};

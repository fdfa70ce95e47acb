#include "engine/config/NodeAdapter.h"

#include "foundation/AppLogger.h"
#include "models/AppConfigModel.h"
#include "models/JsonReader.h"
#include "models/NodeModel.h"

#include <QRandomGenerator>

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>

using clash::Json;

namespace {

// Deployment constants of the generated configuration.
const char *const kCodeHostingDomain = "github.com";
const char *const kGeoDataBase = "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/";
const std::array kDomesticResolvers{"https://doh.pub/dns-query", "https://dns.alidns.com/dns-query"};
const std::array kFallbackResolvers{"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query",
                                    "https://9.9.9.9/dns-query", "https://1.0.0.1/dns-query",
                                    "https://8.8.4.4/dns-query"};
const char *const kSnifferSkipDomain = "Mijia Cloud";

// Time services answer with real addresses: a fake one would break clock sync. The block is
// listed twice on purpose, as the core reads the list as it is.
const char *const kTimeServices[] = {
    "+.time.*.com", "+.time.*.gov", "+.time.*.edu.cn", "+.time.*.apple.com", "+.time-ios.apple.com",
    "+.time1.*.com", "+.time2.*.com", "+.time3.*.com", "+.time4.*.com", "+.time5.*.com", "+.time6.*.com",
    "+.time7.*.com", "+.ntp.*.com", "+.ntp1.*.com", "+.ntp2.*.com", "+.ntp3.*.com", "+.ntp4.*.com",
    "+.ntp5.*.com", "+.ntp6.*.com", "+.ntp7.*.com", "+.*.time.edu.cn", "+.*.ntp.org.cn", "+.pool.ntp.org",
    "+.time1.cloud.tencent.com",
};
// STUN, game consoles, connectivity checks, music streaming and carrier login need real addresses.
const char *const kRealAddressServices[] = {
    "+.stun.*.*", "+.stun.*.*.*", "+.stun.*.*.*.*", "+.stun.*.*.*.*.*", "+.stun.l.google.com", "+.stun.qq.com",
    "+.stun.miwifi.com", "+.*.xboxlive.com", "+.xbox.*.microsoft.com", "+.xbox.*.*.microsoft.com",
    "+.xboxlive.com", "+.*.playstation.net", "+.playstation.net", "+.playstation.com",
    "+.stun.playstation.net", "+.*.nintendo.net", "+.srv.nintendo.net", "+.*.n.n.srv.nintendo.net",
    "+.msftconnecttest.com", "+.msftncsi.com", "+.captive.apple.com", "+.connectivitycheck.gstatic.com",
    "+.connectivitycheck.*.com", "+.detectportal.firefox.com", "+.network-test.debian.org",
    "+.nmcheck.gnome.org", "+.music.163.com", "+.*.music.163.com", "+.*.126.net", "+.music.qq.com",
    "+.*.y.qq.com", "+.streamoc.music.tc.qq.com", "+.*.kuwo.cn", "+.*.kugou.com", "+.api-jooxtt.sanook.com",
    "+.api.joox.com", "+.*.xiami.com", "+.music.migu.cn", "+.*.music.migu.cn", "+.cmpassport.com", "+.id6.me",
    "+.open.e.189.cn", "+.opencloud.wostore.cn", "+.id.mail.wo.cn", "+.mdn.open.wo.cn", "+.hmrz.wo.cn",
    "+.nishub1.10010.com", "+.enrichgw.10010.com", "+.*.10086.cn", "+.*.10010.com", "+.*.189.cn", "+.*.wo.cn",
};
const char *const kVendorServices[] = {
    "+.router.asus.com", "+.*.miwifi.com", "+.tplogin.cn", "+.*.push.apple.com", "+.swscan.apple.com",
    "+.*.ipv6.microsoft.com",
};

template<typename List>
void append(QStringList &target, const List &items) {
    for (const char *item : items)
        target << QString::fromLatin1(item);
}

template<typename List>
Json textArray(const List &items) {
    Json array = Json::array();
    for (const char *item : items)
        array.push_back(item);
    return array;
}

QStringList fakeIpFilter() {
    QStringList filter{QStringLiteral("+.lan"), QStringLiteral("+.local")};
    append(filter, kTimeServices);
    append(filter, kRealAddressServices);
    append(filter, kTimeServices);
    append(filter, kVendorServices);
    return filter;
}

clash::DNS dnsSection(bool enable, const QString &listen, bool ipv6, const QString &enhancedMode) {
    clash::DNS dns;
    dns.enable = enable;
    dns.listen = listen;
    dns.ipv6 = ipv6;
    dns.enhancedMode = enhancedMode;
    append(dns.nameserver, kDomesticResolvers);
    append(dns.proxyServerNameserver, kDomesticResolvers);
    dns.nameserverPolicy = Json::object();
    dns.nameserverPolicy["geosite:cn,private"] = textArray(kDomesticResolvers);
    dns.nameserverPolicy["geosite:geolocation-!cn"] = Json::array({kFallbackResolvers[1], kFallbackResolvers[2]});
    static const QStringList filter = fakeIpFilter();
    dns.fakeIpFilter = filter;
    append(dns.fallback, kFallbackResolvers);
    dns.fallbackFilter = Json::object();
    dns.fallbackFilter["geoip"] = true;
    dns.fallbackFilter["geoip-code"] = "CN";
    dns.fallbackFilter["geosite"] = Json::array({"gfw"});
    dns.fallbackFilter["ipcidr"] = Json::array({"240.0.0.0/4", "0.0.0.0/32"});
    return dns;
}

clash::Sniffer snifferSection() {
    clash::Sniffer sniffer;
    sniffer.enable = true;
    sniffer.sniff = Json::object();
    sniffer.sniff["HTTP"] = Json{{"ports", Json::array({"80", "8080-8880"})}, {"override-destination", true}};
    sniffer.sniff["TLS"] = Json{{"ports", Json::array({"443", "8443"})}};
    sniffer.sniff["QUIC"] = Json{{"ports", Json::array({"443", "8443"})}};
    sniffer.skipDomain = QStringList{QString::fromLatin1(kSnifferSkipDomain)};
    return sniffer;
}

Json geoxUrls() {
    const std::string base = kGeoDataBase;
    Json urls = Json::object();
    urls["geoip"] = base + "geoip.dat";
    urls["geosite"] = base + "geosite.dat";
    urls["mmdb"] = base + "geoip.metadb";
    urls["asn"] = base + "GeoLite2-ASN.mmdb";
    return urls;
}

QStringList rules() {
    return {QStringLiteral("DOMAIN-SUFFIX,") + QString::fromLatin1(kCodeHostingDomain) + QStringLiteral(",Proxy"),
            QStringLiteral("GEOSITE,cn,DIRECT"), QStringLiteral("GEOSITE,gfw,Proxy"),
            QStringLiteral("GEOIP,CN,DIRECT"), QStringLiteral("MATCH,Proxy")};
}

// One free-form section of the settings ("dns", "tun"). A hand-edited value of the wrong type
// must not keep the proxy from ever starting: it counts as absent, with a warning.
class SettingsSection {
public:
    SettingsSection(const std::optional<Json> &map, const char *name) : _name(name) {
        if (!map || map->is_null())
            return;
        if (map->is_object())
            _map = &*map;
        else
            warnWrongType(nullptr);
    }

    std::optional<bool> boolean(const char *key) const {
        return read<bool>(key, [](const Json &value) -> std::optional<bool> {
            if (!value.is_boolean())
                return std::nullopt;
            return value.get<bool>();
        });
    }

    std::optional<QString> text(const char *key) const { return read<QString>(key, textOf); }

    std::optional<QStringList> textList(const char *key) const {
        return read<QStringList>(key, [](const Json &value) -> std::optional<QStringList> {
            if (!value.is_array())
                return std::nullopt;
            QStringList list;
            for (const Json &item : value) {
                const std::optional<QString> text = textOf(item);
                if (!text)
                    return std::nullopt;
                list << *text;
            }
            return list;
        });
    }

private:
    static std::optional<QString> textOf(const Json &value) {
        if (!value.is_string())
            return std::nullopt;
        return QString::fromStdString(value.get_ref<const std::string &>());
    }

    // The value of key converted, nothing when it is absent or null; a value that does not
    // convert is warned about and counts as absent.
    template<typename T, typename Convert>
    std::optional<T> read(const char *key, Convert convert) const {
        if (!_map)
            return std::nullopt;
        const auto it = _map->find(key);
        if (it == _map->end() || it->is_null())
            return std::nullopt;
        std::optional<T> value = convert(*it);
        if (!value)
            warnWrongType(key);
        return value;
    }

    void warnWrongType(const char *key) const {
        QString path = QString::fromLatin1(_name);
        if (key)
            path += QLatin1Char('.') + QString::fromUtf8(key);
        AppLogger::warningStatic(QStringLiteral("配置项类型错误，已按未设置处理: ") + path);
    }

    const Json *_map = nullptr;
    const char *_name;
};

int portNumber(std::int64_t value) {
    if (value < 0 || value > 65535)
        throw std::runtime_error("端口超出范围: " + std::to_string(value));
    return static_cast<int>(value);
}

int smallInteger(std::int64_t value) {
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        throw std::runtime_error("数值超出范围: " + std::to_string(value));
    return static_cast<int>(value);
}

QString nonEmptyOr(const std::optional<QString> &text, const QString &fallback) {
    return text && !text->isEmpty() ? *text : fallback;
}

QString textForLog(const Json &value) {
    if (value.is_null())
        return QStringLiteral("null");
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string &>());
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The node keys of a JSON map, the core's spellings as fall-backs; a value of the wrong type throws.
NodeModel nodeFromMap(const JsonReader &read) {
    NodeModel node;
    node.id = read.integer("id");
    node.name = read.text("name");
    node.host = read.text("server", "host");
    node.type = read.text("type");
    node.port = read.integer("port");
    node.passwd = read.text("passwd", "password");
    node.sni = read.text("sni");
    node.uuid = read.text("uuid");
    node.method = read.text("method", "cipher");
    node.v2_alter_id = read.integer("v2_alter_id", "alter_id");
    node.v2_net = read.text("v2_net", "network");
    node.v2_type = read.text("v2_type");
    node.v2_host = read.text("v2_host");
    node.v2_path = read.text("v2_path");
    node.v2_tls = read.text("v2_tls");
    node.v2_sni = read.text("v2_sni");
    node.vless = read.integer("vless");
    node.flow = read.text("flow");
    node.fingerprint = read.text("fingerprint");
    node.public_key = read.text("public_key");
    node.short_id = read.text("short_id");
    node.server_name = read.text("server_name");
    node.reality = read.integer("reality");
    return node;
}

QString randomSecret() {
    std::array<quint32, 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    QString secret;
    for (quint32 word : words)
        secret += QStringLiteral("%1").arg(word, 8, 16, QLatin1Char('0'));
    return secret;
}

} // namespace

NodeAdapter::NodeAdapter() : _runSecret(randomSecret()) {}

NodeAdapter &NodeAdapter::getInstance() {
    static NodeAdapter instance;
    return instance;
}

clash::ClashConfig NodeAdapter::convertToClashConfig(std::span<const NodeModel> nodes, const AppConfigModel &settings,
                                                     const std::optional<QString> &selectedNodeId) {
    clash::ClashConfig config;
    QStringList names;
    std::optional<QString> selectedName;
    config.proxies.reserve(nodes.size());
    names.reserve(static_cast<qsizetype>(nodes.size()));
    for (const NodeModel &node : nodes) {
        std::optional<clash::Proxy> proxy = convertNodeToProxy(node);
        if (!proxy)
            continue;
        config.proxies.push_back(proxy->toJson());
        names << proxy->name;
        if (selectedNodeId && *selectedNodeId == proxy->nodeId)
            selectedName = proxy->name;
    }
    if (!selectedName && !names.isEmpty())
        selectedName = names.first();

    QStringList members;
    members.reserve(names.size() + 1);
    if (selectedName) {
        members << *selectedName;
        for (const QString &name : std::as_const(names))
            if (name != *selectedName)
                members << name;
    }
    members << QStringLiteral("DIRECT");
    config.proxyGroups.push_back({QStringLiteral("Proxy"), QStringLiteral("select"), members});

    const SettingsSection dns(settings.dns, "dns");
    const SettingsSection tun(settings.tun, "tun");

    config.logLevel = settings.logLevel.value_or(QStringLiteral("info"));
    config.ipv6 = settings.ipv6.value_or(false);
    // An open proxy on every network the machine joins must be asked for, never assumed.
    config.allowLan = settings.allowLan.value_or(false);
    config.bindAddress = settings.bindAddress.value_or(QStringLiteral("0.0.0.0"));
    config.mode = settings.mode ? settings.mode->toLower() : QStringLiteral("rule");
    config.mixedPort = 7890;
    if (settings.mixedPort) {
        if (*settings.mixedPort > 0 && *settings.mixedPort <= 65535)
            config.mixedPort = static_cast<int>(*settings.mixedPort);
        else
            AppLogger::warningStatic(QStringLiteral("配置项取值无效，已按未设置处理: mixed-port"));
    }
    config.externalController = settings.externalController.value_or(QStringLiteral("0.0.0.0:9090"));
    config.secret = nonEmptyOr(settings.secret, _runSecret);
    config.profile = Json{{"store-selected", true}, {"store-fake-ip", true}};
    config.geoxUrl = geoxUrls();
    config.sniffer = snifferSection();
    config.dns = dnsSection(dns.boolean("enable").value_or(true),
                            dns.text("listen").value_or(QStringLiteral("0.0.0.0:1053")), config.ipv6,
                            dns.text("enhanced-mode").value_or(QStringLiteral("fake-ip")));

    config.tun.enable = tun.boolean("enable").value_or(false);
    config.tun.stack = tun.text("stack").value_or(QStringLiteral("system"));
    config.tun.device = tun.text("device");
    config.tun.autoRoute = tun.boolean("auto-route").value_or(true);
    config.tun.autoRedirect = tun.boolean("auto-redirect").value_or(true);
    config.tun.autoDetectInterface = tun.boolean("auto-detect-interface").value_or(true);
    config.tun.dnsHijack = tun.textList("dns-hijack").value_or(QStringList{QStringLiteral("any:53")});
    config.tun.inet4RouteExcludeAddress = tun.textList("inet4-route-exclude-address");

    config.rules = rules();
    return config;
}

std::optional<clash::Proxy> NodeAdapter::convertNodeToProxy(const NodeModel &node) {
    try {
        clash::Proxy proxy = convertNodeToProxyConfig(node);
        proxy.nodeId = node.id ? QString::number(*node.id) : QString();
        return proxy;
    } catch (const std::exception &error) {
        AppLogger::errorStatic(QStringLiteral("转换节点为代理配置时出错: ") + QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

std::optional<clash::Proxy> NodeAdapter::convertNodeToProxy(const Json &node) {
    if (node.is_null())
        return std::nullopt;
    if (!node.is_object()) {
        AppLogger::errorStatic(QStringLiteral("不支持的节点数据类型: ") + QString::fromLatin1(node.type_name()));
        return std::nullopt;
    }
    const JsonReader read(node, "NodeModel");
    if (!read.present("type") || !read.present("name")) {
        AppLogger::errorStatic(QStringLiteral("节点数据缺少必要字段: type=") + textForLog(read.raw("type")) +
                               QStringLiteral(", name=") + textForLog(read.raw("name")));
        return std::nullopt;
    }
    NodeModel record;
    try {
        record = nodeFromMap(read);
    } catch (const std::exception &error) {
        AppLogger::errorStatic(QStringLiteral("转换节点数据时出错: ") + QString::fromUtf8(error.what()));
        return std::nullopt;
    }
    return convertNodeToProxy(record);
}

clash::Proxy NodeAdapter::convertNodeToProxyConfig(const NodeModel &node) {
    const QString nodeType = node.type ? node.type->toLower() : QString();
    QString protocol;
    if (nodeType == QLatin1String("v2ray"))
        protocol = node.vless == 1 ? QStringLiteral("vless") : QStringLiteral("vmess");
    else if (nodeType == QLatin1String("shadowsocks"))
        protocol = QStringLiteral("ss");
    else if (nodeType == QLatin1String("vmess") || nodeType == QLatin1String("trojan") ||
             nodeType == QLatin1String("vless"))
        protocol = nodeType;
    else
        throw std::runtime_error(
            (QStringLiteral("不支持的节点类型: ") + node.type.value_or(QStringLiteral("null"))).toStdString());

    clash::Proxy proxy;
    proxy.name = node.name.value_or(NodeModel::kUnnamed);
    proxy.type = protocol;
    proxy.server = node.host.value_or(QString());
    proxy.port = node.port ? portNumber(*node.port) : 0;
    const bool udp = node.udp == 1;

    if (protocol == QLatin1String("ss")) {
        proxy.cipher = node.method.value_or(QStringLiteral("aes-256-gcm"));
        proxy.password = node.passwd.value_or(QString());
        proxy.udp = udp;
    } else if (protocol == QLatin1String("vmess")) {
        proxy.uuid = node.uuid.value_or(QString());
        proxy.alterId = node.v2_alter_id ? smallInteger(*node.v2_alter_id) : 0;
        proxy.cipher = node.method.value_or(QStringLiteral("auto"));
        proxy.tls = node.v2_tls == QStringLiteral("tls");
        proxy.network = node.v2_net.value_or(QStringLiteral("tcp"));
        proxy.wsPath = node.v2_path.value_or(QStringLiteral("/"));
        proxy.wsHost = node.v2_host;
        proxy.udp = udp;
    } else if (protocol == QLatin1String("trojan")) {
        proxy.password = node.passwd.value_or(QString());
        proxy.serverName = node.sni.value_or(QString());
        proxy.udp = udp;
    } else {
        proxy.uuid = node.uuid.value_or(QString());
        proxy.tls = true;
        proxy.network = node.v2_net.value_or(QStringLiteral("tcp"));
        proxy.serverName = nonEmptyOr(node.v2_sni, QString());
        proxy.flow = nonEmptyOr(node.flow, QStringLiteral("xtls-rprx-vision"));
        proxy.clientFingerprint = nonEmptyOr(node.fingerprint, QStringLiteral("chrome"));
        proxy.alpn = QStringList{QStringLiteral("h2")};
        if (node.vless == 1) {
            // An empty key from the service would silently turn REALITY off: try the older key then.
            proxy.publicKey = nonEmptyOr(node.public_key, node.vless_pulkey.value_or(QString()));
            proxy.shortId = node.short_id.value_or(QString());
        }
    }
    return proxy;
}

#include "engine/config/NodeAdapter.h"
#include "models/AppConfigModel.h"
#include "models/NodeModel.h"
#include "support/TestEnvironment.h"

#include <QSet>

namespace {

using clash::Json;

NodeModel node(const char *json) {
    return NodeModel::fromJson(Json::parse(json));
}

AppConfigModel settings(const char *json) {
    return AppConfigModel::fromJson(Json::parse(json));
}

class NodeAdapterTest : public TestEnvironment {
protected:
    NodeAdapter &adapter = NodeAdapter::getInstance();

    Json generate(const std::vector<NodeModel> &nodes, const AppConfigModel &config = settings("{}"),
                  std::optional<QString> selectedId = std::nullopt) {
        return adapter.convertToClashConfig(nodes, config, selectedId).toJson();
    }
    int linesContaining(const QString &text) const {
        int count = 0;
        for (const QString &line : consoleLines())
            count += line.contains(text) ? 1 : 0;
        return count;
    }
};

// The node-type table: which protocol a node's "type" (any letter case) and "vless" flag select.
struct TypeCase {
    const char *node;
    const char *protocol; // nullptr: rejected
    const char *error;
};

class NodeTypeTest : public NodeAdapterTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(NodeTypeTest, SelectsTheProtocolOrRejectsTheNode) {
    const TypeCase &c = GetParam();
    const NodeModel n = node(c.node);
    if (c.protocol) {
        EXPECT_EQ(adapter.convertNodeToProxyConfig(n).type, QString::fromLatin1(c.protocol));
        ASSERT_TRUE(adapter.convertNodeToProxy(n).has_value());
        EXPECT_TRUE(consoleLines().isEmpty());
        return;
    }
    try {
        adapter.convertNodeToProxyConfig(n);
        ADD_FAILURE() << "accepted " << c.node;
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), c.error);
    }
    EXPECT_FALSE(adapter.convertNodeToProxy(n).has_value());
    EXPECT_EQ(linesContaining(QStringLiteral("[ERROR] [APP] 转换节点为代理配置时出错: ") + QString::fromUtf8(c.error)), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Types, NodeTypeTest,
    ::testing::Values(TypeCase{R"({"type":"v2ray","vless":1})", "vless", nullptr},
                      TypeCase{R"({"type":"V2Ray","vless":1})", "vless", nullptr},
                      TypeCase{R"({"type":"v2ray","vless":0})", "vmess", nullptr},
                      TypeCase{R"({"type":"V2RAY"})", "vmess", nullptr},
                      TypeCase{R"({"type":"shadowsocks"})", "ss", nullptr},
                      TypeCase{R"({"type":"ShadowSocks"})", "ss", nullptr},
                      TypeCase{R"({"type":"VMess","vless":1})", "vmess", nullptr},
                      TypeCase{R"({"type":"Trojan"})", "trojan", nullptr},
                      TypeCase{R"({"type":"VLESS"})", "vless", nullptr},
                      TypeCase{R"({"type":"ss"})", nullptr, "不支持的节点类型: ss"},
                      TypeCase{R"({"type":"SS"})", nullptr, "不支持的节点类型: SS"},
                      TypeCase{R"({"type":"hysteria2"})", nullptr, "不支持的节点类型: hysteria2"},
                      TypeCase{R"({"name":"x"})", nullptr, "不支持的节点类型: null"}));

// What each protocol takes from the node, with its fall-backs.
struct EntryCase {
    const char *label;
    const char *node;
    const char *entry;
};

class NodeEntryTest : public NodeAdapterTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(NodeEntryTest, TakesTheProtocolsValuesFromTheNode) {
    const auto proxy = adapter.convertNodeToProxy(node(GetParam().node));
    ASSERT_TRUE(proxy.has_value());
    EXPECT_EQ(proxy->toJson().dump(), GetParam().entry);
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, NodeEntryTest,
    ::testing::Values(
        EntryCase{"bareNodeGetsEveryFallback", R"({"type":"shadowsocks"})",
                  R"({"name":"未命名节点","type":"ss","server":"","port":0,"cipher":"aes-256-gcm","password":""})"},
        EntryCase{"ssWithUdp",
                  R"({"id":3,"name":"a","host":"h","port":8388.9,"type":"shadowsocks","method":"chacha20-ietf-poly1305","passwd":"pw","udp":1})",
                  R"({"name":"a","type":"ss","server":"h","port":8388,"cipher":"chacha20-ietf-poly1305","password":"pw","udp":true})"},
        EntryCase{"vmessTlsOverWs",
                  R"({"name":"m","host":"h","port":443,"type":"vmess","uuid":"u","v2_alter_id":1,"v2_tls":"tls","v2_net":"ws","v2_path":"/p","v2_host":"cdn.example","udp":0})",
                  R"({"name":"m","type":"vmess","server":"h","port":443,"uuid":"u","alterId":1,"cipher":"auto","tls":true,"network":"ws","ws-opts":{"path":"/p","headers":{"Host":"cdn.example"}}})"},
        EntryCase{"vmessTlsOnlyForTheTextTls",
                  R"({"name":"m","type":"v2ray","v2_tls":"1","method":"none","v2_net":"grpc","v2_path":"/ignored"})",
                  R"({"name":"m","type":"vmess","server":"","port":0,"uuid":"","alterId":0,"cipher":"none","network":"grpc"})"},
        EntryCase{"trojanWithSni", R"({"name":"t","host":"h","port":443,"type":"trojan","passwd":"pw","sni":"s.example","udp":1})",
                  R"({"name":"t","type":"trojan","server":"h","port":443,"password":"pw","sni":"s.example","udp":true})"},
        EntryCase{"trojanWithEmptySni", R"({"name":"t","type":"trojan","sni":""})",
                  R"({"name":"t","type":"trojan","server":"","port":0,"password":""})"},
        EntryCase{"vlessReality",
                  R"({"name":"r","host":"h","port":443,"type":"v2ray","vless":1,"uuid":"u","v2_sni":"sn.example","flow":"","fingerprint":"safari","public_key":"PK","short_id":"ab","v2_net":"tcp","server_name":"unused","reality":1})",
                  R"({"name":"r","type":"vless","server":"h","port":443,"uuid":"u","tls":true,"network":"tcp","servername":"sn.example","flow":"xtls-rprx-vision","udp":true,"reality-opts":{"public-key":"PK","short-id":"ab"},"alpn":["h2"],"client-fingerprint":"safari","smux":{"enabled":false}})"},
        EntryCase{"vlessOlderKeyAndNoShortId", R"({"name":"r","type":"vless","vless":1,"vless_pulkey":"OLD"})",
                  R"({"name":"r","type":"vless","server":"","port":0,"uuid":"","tls":true,"network":"tcp","servername":"www.microsoft.com","flow":"xtls-rprx-vision","udp":true,"reality-opts":{"public-key":"OLD","short-id":""},"alpn":["h2"],"client-fingerprint":"chrome","smux":{"enabled":false}})"},
        EntryCase{"vlessFlagWithoutAnyKey", R"({"name":"r","type":"vless","vless":1,"short_id":"ab","flow":"x"})",
                  R"({"name":"r","type":"vless","server":"","port":0,"uuid":"","tls":true,"network":"tcp","servername":"www.microsoft.com","flow":"x","udp":true,"alpn":["h2"],"client-fingerprint":"chrome","smux":{"enabled":false}})"},
        EntryCase{"vlessWithoutTheFlagIgnoresItsKey", R"({"name":"r","type":"vless","public_key":"PK","short_id":"ab"})",
                  R"({"name":"r","type":"vless","server":"","port":0,"uuid":"","tls":true,"network":"tcp","servername":"www.microsoft.com","flow":"xtls-rprx-vision","udp":true,"alpn":["h2"],"client-fingerprint":"chrome","smux":{"enabled":false}})"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(NodeAdapterTest, APortOutsideTheRangeOfPortsSkipsTheNode) {
    EXPECT_FALSE(adapter.convertNodeToProxy(node(R"({"name":"a","type":"trojan","port":4294967739})")).has_value());
    EXPECT_EQ(linesContaining(QStringLiteral("转换节点为代理配置时出错: ")), 1);
}

TEST_F(NodeAdapterTest, AMapTakesTheNodeKeysAndTheCoresSpellingsAsFallbacks) {
    const auto proxy = adapter.convertNodeToProxy(Json::parse(
        R"({"id":12,"name":"m","type":"vmess","server":"s","host":"ignored","port":443,"password":"pw","cipher":"aes-128-gcm","alter_id":2,"network":"ws","udp":1})"));
    ASSERT_TRUE(proxy.has_value());
    EXPECT_EQ(proxy->nodeId, QStringLiteral("12"));
    EXPECT_EQ(proxy->toJson().dump(),
              R"({"name":"m","type":"vmess","server":"s","port":443,"uuid":"","alterId":2,"cipher":"aes-128-gcm","network":"ws","ws-opts":{"path":"/"}})");

    const auto own = adapter.convertNodeToProxy(
        Json::parse(R"({"name":"t","type":"trojan","host":"h","passwd":"mine","password":"theirs"})"));
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->server, QStringLiteral("h"));
    EXPECT_EQ(own->password, QStringLiteral("mine"));
    EXPECT_EQ(own->nodeId, QString());
}

struct RejectedMap {
    const char *input;
    const char *logLine; // nullptr: rejected silently
};

class RejectedMapTest : public NodeAdapterTest, public ::testing::WithParamInterface<RejectedMap> {};

TEST_P(RejectedMapTest, GivesNothingAndSaysWhy) {
    EXPECT_FALSE(adapter.convertNodeToProxy(Json::parse(GetParam().input)).has_value());
    if (!GetParam().logLine) {
        EXPECT_TRUE(consoleLines().isEmpty());
        return;
    }
    ASSERT_EQ(consoleLines().size(), 1);
    EXPECT_TRUE(consoleLines().first().contains(QStringLiteral("[ERROR] [APP] ") + QString::fromUtf8(GetParam().logLine)))
        << consoleLines().first().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RejectedMapTest,
    ::testing::Values(RejectedMap{"null", nullptr}, RejectedMap{R"("a node")", "不支持的节点数据类型: string"},
                      RejectedMap{"[1]", "不支持的节点数据类型: array"},
                      RejectedMap{R"({"name":"x"})", "节点数据缺少必要字段: type=null, name=x"},
                      RejectedMap{R"({"type":"trojan","name":null})", "节点数据缺少必要字段: type=trojan, name=null"},
                      RejectedMap{R"({"type":"trojan","name":"x","port":"443"})", "转换节点数据时出错: "},
                      RejectedMap{R"({"type":"trojan","name":"x","id":5.0})", "转换节点数据时出错: "},
                      RejectedMap{R"({"type":"ss","name":"x"})", "转换节点为代理配置时出错: 不支持的节点类型: ss"}));

std::vector<NodeModel> nodes(std::initializer_list<const char *> jsons) {
    std::vector<NodeModel> list;
    for (const char *json : jsons)
        list.push_back(node(json));
    return list;
}

Json groupMembers(const Json &config) {
    EXPECT_EQ(config["proxy-groups"].size(), 1u);
    EXPECT_EQ(config["proxy-groups"][0]["name"], "Proxy");
    EXPECT_EQ(config["proxy-groups"][0]["type"], "select");
    return config["proxy-groups"][0]["proxies"];
}

Json names(const Json &config) {
    Json list = Json::array();
    for (const Json &entry : config["proxies"])
        list.push_back(entry["name"]);
    return list;
}

TEST_F(NodeAdapterTest, TheSelectedNodeHeadsTheGroupAndTheOthersFollowInOrder) {
    const auto list = nodes({R"({"id":1,"name":"a","type":"trojan"})", R"({"id":2,"name":"b","type":"trojan"})",
                             R"({"id":3,"name":"c","type":"trojan"})"});
    EXPECT_EQ(groupMembers(generate(list, settings("{}"), QStringLiteral("2"))).dump(), R"(["b","a","c","DIRECT"])");
    EXPECT_EQ(groupMembers(generate(list, settings("{}"), QStringLiteral("9"))).dump(), R"(["a","b","c","DIRECT"])");
    EXPECT_EQ(groupMembers(generate(list, settings("{}"))).dump(), R"(["a","b","c","DIRECT"])");
}

TEST_F(NodeAdapterTest, ALaterMatchOfTheSelectedIdWins) {
    const auto list = nodes({R"({"id":1,"name":"a","type":"trojan"})", R"({"id":7,"name":"b","type":"trojan"})",
                             R"({"id":7,"name":"c","type":"trojan"})"});
    EXPECT_EQ(groupMembers(generate(list, settings("{}"), QStringLiteral("7"))).dump(), R"(["c","a","b","DIRECT"])");
}

TEST_F(NodeAdapterTest, NamesEqualToTheSelectedOneAreDroppedFromTheGroupOnly) {
    const auto list = nodes({R"({"id":1,"name":"dup","type":"trojan"})", R"({"id":2,"name":"x","type":"trojan"})",
                             R"({"id":3,"name":"dup","type":"trojan"})", R"({"id":4,"name":"x","type":"trojan"})"});
    const Json config = generate(list, settings("{}"), QStringLiteral("3"));
    EXPECT_EQ(names(config).dump(), R"(["dup","x","dup","x"])");
    EXPECT_EQ(groupMembers(config).dump(), R"(["dup","x","x","DIRECT"])");
}

TEST_F(NodeAdapterTest, NodesThatCannotBeConvertedAreLeftOutOfProxiesAndGroup) {
    const auto list = nodes({R"({"id":1,"name":"old","type":"ss"})", R"({"id":2,"name":"ok","type":"trojan"})",
                             R"({"id":3,"name":"typeless"})"});
    const Json config = generate(list, settings("{}"), QStringLiteral("1"));
    EXPECT_EQ(names(config).dump(), R"(["ok"])");
    EXPECT_EQ(groupMembers(config).dump(), R"(["ok","DIRECT"])");
    EXPECT_EQ(linesContaining(QStringLiteral("[ERROR] [APP] 转换节点为代理配置时出错: 不支持的节点类型: ")), 2);
}

TEST_F(NodeAdapterTest, NoNodesGiveAValidConfigurationWithOnlyDirect) {
    const Json config = generate({});
    EXPECT_EQ(config["proxies"], Json::array());
    EXPECT_EQ(groupMembers(config).dump(), R"(["DIRECT"])");
    EXPECT_EQ(config.size(), 26u);
}

TEST_F(NodeAdapterTest, AbsentSettingsTakeTheFallbacks) {
    adapter.setRunSecret(QStringLiteral("run-secret"));
    const Json config = generate({});
    EXPECT_EQ(config["log-level"], "info");
    EXPECT_EQ(config["ipv6"], false);
    EXPECT_EQ(config["allow-lan"], false);
    EXPECT_EQ(config["bind-address"], "0.0.0.0");
    EXPECT_EQ(config["mode"], "rule");
    EXPECT_EQ(config["mixed-port"], 7890);
    EXPECT_EQ(config["external-controller"], "0.0.0.0:9090");
    EXPECT_EQ(config["secret"], "run-secret");
    const Json &dns = config["dns"];
    EXPECT_EQ(dns["enable"], true);
    EXPECT_EQ(dns["listen"], "0.0.0.0:1053");
    EXPECT_EQ(dns["ipv6"], false);
    EXPECT_EQ(dns["enhanced-mode"], "fake-ip");
    EXPECT_EQ(config["tun"].dump(),
              R"({"enable":false,"stack":"system","auto-route":true,"auto-redirect":true,"auto-detect-interface":true,"dns-hijack":["any:53"]})");
    EXPECT_TRUE(consoleLines().isEmpty());
}

TEST_F(NodeAdapterTest, SettingsThatReachTheCoreAreTakenAndNoOthers) {
    const Json config = generate({}, settings(R"({
        "port": 1, "socks-port": 2, "mixed-port": 10090, "redir-port": 3, "allow-lan": true,
        "bind-address": "127.0.0.1", "mode": "Global", "log-level": "debug", "ipv6": true,
        "external-controller": "127.0.0.1:10091", "secret": "from-settings",
        "dns": {"enable": false, "listen": "127.0.0.1:1153", "ipv6": false, "enhanced-mode": "redir-host",
                "nameserver": ["223.5.5.5"], "proxy-server-nameserver": ["8.8.8.8"]},
        "tun": {"enable": true, "stack": "gvisor", "device": "utun33", "auto-route": false, "auto-redirect": false,
                "auto-detect-interface": false, "dns-hijack": [], "inet4-route-exclude-address": ["1.0.0.0/8"]},
        "rules": ["MATCH,DIRECT"], "hosts": {"a": "1.2.3.4"}})"));
    EXPECT_EQ(config["mixed-port"], 10090);
    EXPECT_EQ(config["allow-lan"], true);
    EXPECT_EQ(config["bind-address"], "127.0.0.1");
    EXPECT_EQ(config["mode"], "global");
    EXPECT_EQ(config["log-level"], "debug");
    EXPECT_EQ(config["ipv6"], true);
    EXPECT_EQ(config["external-controller"], "127.0.0.1:10091");
    EXPECT_EQ(config["secret"], "from-settings");
    const Json &dns = config["dns"];
    EXPECT_EQ(dns["enable"], false);
    EXPECT_EQ(dns["listen"], "127.0.0.1:1153");
    EXPECT_EQ(dns["ipv6"], true); // follows the top-level setting, not the section's
    EXPECT_EQ(dns["enhanced-mode"], "redir-host");
    EXPECT_EQ(dns["nameserver"], dns["proxy-server-nameserver"]);
    EXPECT_EQ(dns["nameserver"].dump(), R"(["https://doh.pub/dns-query","https://dns.alidns.com/dns-query"])");
    EXPECT_EQ(config["tun"].dump(),
              R"({"enable":true,"stack":"gvisor","auto-route":false,"auto-redirect":false,"auto-detect-interface":false,"dns-hijack":[],"device":"utun33","inet4-route-exclude-address":["1.0.0.0/8"]})");
    EXPECT_EQ(config["rules"].dump(),
              R"(["DOMAIN-SUFFIX,github.com,Proxy","GEOSITE,cn,DIRECT","GEOSITE,gfw,Proxy","GEOIP,CN,DIRECT","MATCH,Proxy"])");
}

// A hand-edited settings file must never keep the proxy from starting.
struct WrongType {
    const char *settings;
    const char *path;     // of the value that is ignored
    const char *section;  // "dns" or "tun"
    const char *expected; // the section written
};

class WrongTypeTest : public NodeAdapterTest, public ::testing::WithParamInterface<WrongType> {};

TEST_P(WrongTypeTest, CountsAsAbsentWithAWarning) {
    Json config;
    ASSERT_NO_THROW(config = generate(nodes({R"({"name":"a","type":"trojan"})"}), settings(GetParam().settings)));
    if (std::string(GetParam().section) == "tun") {
        EXPECT_EQ(config["tun"].dump(), GetParam().expected);
    } else {
        Json head = Json::object();
        for (const char *key : {"enable", "listen", "ipv6", "enhanced-mode"})
            head[key] = config["dns"][key];
        EXPECT_EQ(head.dump(), GetParam().expected);
    }
    EXPECT_EQ(linesContaining(QStringLiteral("[WARNING] [APP] 配置项类型错误，已按未设置处理: ") +
                              QString::fromUtf8(GetParam().path)),
              1);
    EXPECT_EQ(config["proxies"].size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, WrongTypeTest,
    ::testing::Values(
        WrongType{R"({"tun":{"enable":"true","stack":"gvisor"}})", "tun.enable", "tun",
                  R"({"enable":false,"stack":"gvisor","auto-route":true,"auto-redirect":true,"auto-detect-interface":true,"dns-hijack":["any:53"]})"},
        WrongType{R"({"tun":{"dns-hijack":["any:53",53]}})", "tun.dns-hijack", "tun",
                  R"({"enable":false,"stack":"system","auto-route":true,"auto-redirect":true,"auto-detect-interface":true,"dns-hijack":["any:53"]})"},
        WrongType{R"({"tun":{"device":7,"inet4-route-exclude-address":"1.0.0.0/8"}})", "tun.device", "tun",
                  R"({"enable":false,"stack":"system","auto-route":true,"auto-redirect":true,"auto-detect-interface":true,"dns-hijack":["any:53"]})"},
        WrongType{R"({"tun":{"auto-route":1}})", "tun.auto-route", "tun",
                  R"({"enable":false,"stack":"system","auto-route":true,"auto-redirect":true,"auto-detect-interface":true,"dns-hijack":["any:53"]})"},
        WrongType{R"({"dns":{"enable":"false","listen":"127.0.0.1:53"}})", "dns.enable", "dns",
                  R"({"enable":true,"listen":"127.0.0.1:53","ipv6":false,"enhanced-mode":"fake-ip"})"},
        WrongType{R"({"dns":{"listen":1053,"enhanced-mode":["fake-ip"]}})", "dns.listen", "dns",
                  R"({"enable":true,"listen":"0.0.0.0:1053","ipv6":false,"enhanced-mode":"fake-ip"})"}));

TEST_F(NodeAdapterTest, AMixedPortThatIsNoPortFallsBack) {
    const Json config = generate({}, settings(R"({"mixed-port": 70000})"));
    EXPECT_EQ(config["mixed-port"], 7890);
    EXPECT_EQ(linesContaining(QStringLiteral("[WARNING] [APP] 配置项取值无效，已按未设置处理: mixed-port")), 1);
}

TEST_F(NodeAdapterTest, AnEmptySecretInTheSettingsStillGetsTheRunSecret) {
    const QString runSecret = adapter.runSecret();
    EXPECT_EQ(generate({}, settings(R"({"secret": ""})"))["secret"], runSecret.toStdString());
    EXPECT_EQ(generate({})["secret"], runSecret.toStdString());
}

TEST_F(NodeAdapterTest, FakeIpFilterHasItsShape) {
    const Json filter = generate({})["dns"]["fake-ip-filter"];
    ASSERT_EQ(filter.size(), 108u);
    QSet<QString> distinct;
    int wildcards = 0;
    for (const Json &entry : filter) {
        const QString text = QString::fromStdString(entry.get<std::string>());
        EXPECT_TRUE(text.startsWith(QStringLiteral("+."))) << entry;
        distinct << text;
        wildcards += text.contains(QLatin1Char('*')) ? 1 : 0;
    }
    EXPECT_EQ(distinct.size(), 84);
    EXPECT_EQ(wildcards, 67);
    EXPECT_EQ(filter[0], "+.lan");
    EXPECT_EQ(filter[1], "+.local");
}

TEST_F(NodeAdapterTest, FixedSectionsAreTheSameForEverySetting) {
    const Json plain = generate({});
    const Json tuned = generate({}, settings(R"({"mode":"direct","dns":{"enable":false},"ipv6":true})"));
    for (const char *key : {"profile", "geox-url", "sniffer", "rules"})
        EXPECT_EQ(plain[key], tuned[key]) << key;
    for (const char *key : {"nameserver", "proxy-server-nameserver", "nameserver-policy", "fake-ip-filter", "fallback",
                            "fallback-filter"})
        EXPECT_EQ(plain["dns"][key], tuned["dns"][key]) << key;
    EXPECT_EQ(plain["dns"]["nameserver-policy"].dump(),
              R"({"geosite:cn,private":["https://doh.pub/dns-query","https://dns.alidns.com/dns-query"],"geosite:geolocation-!cn":["https://8.8.8.8/dns-query","https://9.9.9.9/dns-query"]})");
    EXPECT_EQ(plain["sniffer"].dump(),
              R"({"enable":true,"sniff":{"HTTP":{"ports":["80","8080-8880"],"override-destination":true},"TLS":{"ports":["443","8443"]},"QUIC":{"ports":["443","8443"]}},"skip-domain":["Mijia Cloud"]})");
}

} // namespace

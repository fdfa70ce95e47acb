#include "models/ClashConfig.h"

#include "support/JsonKeys.h"

#include <gtest/gtest.h>

namespace {

using clash::ClashConfig;
using clash::Json;

TEST(TunTest, DeviceAndExcludeListAreWrittenOnlyWhenTheyHoldSomething) {
    clash::Tun tun;
    tun.stack = QStringLiteral("gvisor");
    tun.dnsHijack = QStringList{QStringLiteral("any:53")};
    const std::vector<std::string> six{"enable", "stack", "auto-route", "auto-redirect", "auto-detect-interface",
                                       "dns-hijack"};
    EXPECT_EQ(keysOf(tun.toJson()), six);

    tun.device = QString();
    tun.inet4RouteExcludeAddress = QStringList();
    EXPECT_EQ(keysOf(tun.toJson()), six);

    tun.device = QStringLiteral("utun9");
    tun.inet4RouteExcludeAddress = QStringList{QStringLiteral("10.0.0.0/8")};
    const Json json = tun.toJson();
    std::vector<std::string> eight = six;
    eight.push_back("device");
    eight.push_back("inet4-route-exclude-address");
    EXPECT_EQ(keysOf(json), eight);
    EXPECT_EQ(json["device"], "utun9");
    EXPECT_EQ(json["inet4-route-exclude-address"], Json::array({"10.0.0.0/8"}));
}

TEST(TunTest, AnEmptyHijackListIsWrittenEmpty) {
    clash::Tun tun;
    EXPECT_EQ(tun.toJson()["dns-hijack"], Json::array());
}

TEST(DNSTest, WritesAllThirteenKeysWithTheFixedOnes) {
    clash::DNS dns;
    dns.listen = QStringLiteral("0.0.0.0:1053");
    dns.enhancedMode = QStringLiteral("redir-host");
    dns.nameserverPolicy = Json::object({{"geosite:cn", Json::array({"https://a/dns-query"})}});
    const Json json = dns.toJson();
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"enable", "listen", "ipv6", "enhanced-mode", "nameserver",
                                                      "proxy-server-nameserver", "nameserver-policy", "fake-ip-range",
                                                      "fake-ip-filter-mode", "fake-ip-filter", "respect-rules",
                                                      "fallback", "fallback-filter"}));
    EXPECT_EQ(json["fake-ip-range"], "198.18.0.1/16");
    EXPECT_EQ(json["fake-ip-filter-mode"], "blacklist");
    EXPECT_EQ(json["respect-rules"], true);
    EXPECT_EQ(json["enhanced-mode"], "redir-host");
    EXPECT_EQ(json["nameserver-policy"].dump(), R"({"geosite:cn":["https://a/dns-query"]})");
}

TEST(SectionsTest, SnifferAndGroupKeepTheirKeyOrder) {
    clash::Sniffer sniffer;
    sniffer.enable = false;
    sniffer.skipDomain = QStringList{QStringLiteral("x")};
    EXPECT_EQ(sniffer.toJson().dump(), R"({"enable":false,"sniff":{},"skip-domain":["x"]})");

    clash::ProxyGroup group{QStringLiteral("Proxy"), QStringLiteral("select"), {QStringLiteral("a"), QStringLiteral("DIRECT")}};
    EXPECT_EQ(group.toJson().dump(), R"({"name":"Proxy","type":"select","proxies":["a","DIRECT"]})");
}

TEST(ClashConfigTest, WritesEveryKeyInTheCoresOrderWithTheFixedValues) {
    ClashConfig config;
    config.logLevel = QStringLiteral("debug");
    config.mode = QStringLiteral("global");
    config.mixedPort = 7890;
    config.secret = QStringLiteral("s3cret");
    config.proxies.push_back(Json{{"name", "a"}});
    config.proxyGroups.push_back({QStringLiteral("Proxy"), QStringLiteral("select"), {QStringLiteral("a")}});
    config.rules = QStringList{QStringLiteral("MATCH,Proxy")};

    const Json json = config.toJson();
    EXPECT_EQ(keysOf(json),
              (std::vector<std::string>{"log-level", "ipv6", "allow-lan", "bind-address", "mode", "mixed-port",
                                        "external-controller", "secret", "external-ui", "external-ui-url",
                                        "unified-delay", "geodata-mode", "geodata-loader", "tcp-concurrent",
                                        "find-process-mode", "global-client-fingerprint", "profile", "geox-url",
                                        "geo-auto-update", "geo-update-interval", "sniffer", "dns", "tun", "proxies",
                                        "proxy-groups", "rules"}));
    EXPECT_EQ(json["external-ui"], "");
    EXPECT_EQ(json["external-ui-url"], "");
    EXPECT_EQ(json["unified-delay"], false);
    EXPECT_EQ(json["geodata-mode"], true);
    EXPECT_EQ(json["geodata-loader"], "memconservative");
    EXPECT_EQ(json["tcp-concurrent"], true);
    EXPECT_EQ(json["find-process-mode"], "strict");
    EXPECT_EQ(json["global-client-fingerprint"], "chrome");
    EXPECT_EQ(json["geo-auto-update"], true);
    EXPECT_EQ(json["geo-update-interval"], 24);
    EXPECT_EQ(json["secret"], "s3cret");
    EXPECT_EQ(json["proxies"].dump(), R"([{"name":"a"}])");
    EXPECT_EQ(json["proxy-groups"].dump(), R"([{"name":"Proxy","type":"select","proxies":["a"]}])");
    EXPECT_EQ(json["rules"].dump(), R"(["MATCH,Proxy"])");
}

TEST(ClashConfigTest, TheMovingFormGivesTheSameMap) {
    ClashConfig config;
    config.proxies.push_back(Json{{"name", "a"}, {"port", 1}});
    config.proxies.push_back(Json{{"name", "b"}, {"port", 2}});
    const Json copied = config.toJson();
    EXPECT_EQ(copied.dump(), std::move(config).toJson().dump());
}

} // namespace

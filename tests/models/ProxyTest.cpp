#include "models/Proxy.h"

#include <gtest/gtest.h>

namespace {

using clash::Json;
using clash::Proxy;

Proxy entry(const char *type) {
    Proxy proxy;
    proxy.name = QStringLiteral("节点");
    proxy.type = QString::fromLatin1(type);
    proxy.server = QStringLiteral("a.example");
    proxy.port = 443;
    proxy.nodeId = QStringLiteral("7");
    return proxy;
}

struct EntryCase {
    const char *label;
    Proxy proxy;
    const char *expected; // the whole entry as compact JSON, keys in order
};

class ProxyEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ProxyEntryTest, WritesTheKeysOfItsProtocolInOrder) {
    EXPECT_EQ(GetParam().proxy.toJson().dump(), GetParam().expected);
}

EntryCase ssWithUdp() {
    Proxy p = entry("ss");
    p.cipher = QStringLiteral("chacha20-ietf-poly1305");
    p.udp = true;
    return {"ssWithUdp", p,
            R"({"name":"节点","type":"ss","server":"a.example","port":443,"cipher":"chacha20-ietf-poly1305","password":"","udp":true})"};
}

EntryCase vmessBare() {
    Proxy p = entry("vmess");
    p.tls = false;
    p.udp = false;
    return {"vmessBare", p,
            R"({"name":"节点","type":"vmess","server":"a.example","port":443,"uuid":"","alterId":0,"cipher":"auto","network":"tcp"})"};
}

EntryCase vmessTlsOverWs() {
    Proxy p = entry("vmess");
    p.uuid = QStringLiteral("u-1");
    p.alterId = 2;
    p.cipher = QStringLiteral("aes-128-gcm");
    p.tls = true;
    p.network = QStringLiteral("ws");
    p.wsPath = QStringLiteral("/ray");
    p.wsHost = QStringLiteral("cdn.example");
    return {"vmessTlsOverWs", p,
            R"({"name":"节点","type":"vmess","server":"a.example","port":443,"uuid":"u-1","alterId":2,"cipher":"aes-128-gcm","tls":true,"network":"ws","ws-opts":{"path":"/ray","headers":{"Host":"cdn.example"}}})"};
}

EntryCase vmessWsWithoutPathOrHost() {
    Proxy p = entry("vmess");
    p.network = QStringLiteral("ws");
    p.wsPath = QString();
    p.wsHost = QString();
    return {"vmessWsWithoutPathOrHost", p,
            R"({"name":"节点","type":"vmess","server":"a.example","port":443,"uuid":"","alterId":0,"cipher":"auto","network":"ws","ws-opts":{"path":"/"}})"};
}

EntryCase trojanWithoutSni() {
    Proxy p = entry("trojan");
    p.password = QStringLiteral("pw");
    p.serverName = QString();
    p.tls = true; // trojan entries never carry "tls"
    return {"trojanWithoutSni", p,
            R"({"name":"节点","type":"trojan","server":"a.example","port":443,"password":"pw"})"};
}

EntryCase trojanWithSni() {
    Proxy p = entry("trojan");
    p.serverName = QStringLiteral("sni.example");
    p.udp = true;
    return {"trojanWithSni", p,
            R"({"name":"节点","type":"trojan","server":"a.example","port":443,"password":"","sni":"sni.example","udp":true})"};
}

EntryCase vlessDefaults() {
    Proxy p = entry("vless");
    p.publicKey = QString();
    p.flow = QString();
    p.clientFingerprint = QString();
    p.alpn = QStringList();
    return {"vlessDefaults", p,
            R"({"name":"节点","type":"vless","server":"a.example","port":443,"uuid":"","tls":true,"network":"tcp","servername":"www.microsoft.com","flow":"xtls-rprx-vision","udp":true,"alpn":["h2"],"client-fingerprint":"chrome","smux":{"enabled":false}})"};
}

EntryCase vlessRealityWithoutShortId() {
    Proxy p = entry("vless");
    p.uuid = QStringLiteral("u-2");
    p.network = QStringLiteral("grpc");
    p.serverName = QStringLiteral("sn.example");
    p.flow = QStringLiteral("none");
    p.publicKey = QStringLiteral("PK");
    p.alpn = QStringList{QStringLiteral("h3"), QStringLiteral("h2")};
    p.clientFingerprint = QStringLiteral("safari");
    p.udp = false; // vless entries carry "udp": true whatever the node says
    return {"vlessRealityWithoutShortId", p,
            R"({"name":"节点","type":"vless","server":"a.example","port":443,"uuid":"u-2","tls":true,"network":"grpc","servername":"sn.example","flow":"none","udp":true,"reality-opts":{"public-key":"PK","short-id":""},"alpn":["h3","h2"],"client-fingerprint":"safari","smux":{"enabled":false}})"};
}

EntryCase unknownType() {
    Proxy p = entry("VLESS"); // compared case-sensitively
    p.uuid = QStringLiteral("ignored");
    return {"unknownType", p, R"({"name":"节点","type":"VLESS","server":"a.example","port":443})"};
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProxyEntryTest,
                         ::testing::Values(ssWithUdp(), vmessBare(), vmessTlsOverWs(), vmessWsWithoutPathOrHost(),
                                           trojanWithoutSni(), trojanWithSni(), vlessDefaults(),
                                           vlessRealityWithoutShortId(), unknownType()),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(ProxyTest, TheNodeIdIsNeverWritten) {
    const Json json = entry("ss").toJson();
    for (const auto &[key, value] : json.items())
        EXPECT_NE(value, Json("7")) << key;
}

} // namespace

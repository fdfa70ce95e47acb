#include "models/Proxy.h"

namespace clash {

namespace {

bool present(const std::optional<QString> &text) {
    return text && !text->isEmpty();
}

QString orDefault(const std::optional<QString> &text, const QString &fallback) {
    return text ? *text : fallback;
}

QString nonEmptyOr(const std::optional<QString> &text, const QString &fallback) {
    return present(text) ? *text : fallback;
}

} // namespace

QString Proxy::defaultServerName() {
    return QStringLiteral("www.microsoft.com");
}

Json Proxy::toJson() const {
    // Each key is written once: appending skips the ordered map's search for an existing key.
    Json json = jsonObject(4);
    Json::object_t &keys = json.get_ref<Json::object_t &>();
    keys.emplace_back("name", jsonText(name));
    keys.emplace_back("type", jsonText(type));
    keys.emplace_back("server", jsonText(server));
    keys.emplace_back("port", port);

    // Without "udp" the core relays only TCP through ss, vmess and trojan entries.
    const auto writeUdp = [&] {
        if (udp.value_or(false))
            keys.emplace_back("udp", true);
    };

    if (type == QLatin1String("ss")) {
        keys.reserve(7);
        keys.emplace_back("cipher", jsonText(cipher.value_or(QString())));
        keys.emplace_back("password", jsonText(orDefault(password, QString())));
        writeUdp();
    } else if (type == QLatin1String("vmess")) {
        keys.reserve(11);
        keys.emplace_back("uuid", jsonText(orDefault(uuid, QString())));
        keys.emplace_back("alterId", alterId.value_or(0));
        keys.emplace_back("cipher", jsonText(orDefault(cipher, QStringLiteral("auto"))));
        if (tls.value_or(false))
            keys.emplace_back("tls", true);
        const QString transport = orDefault(network, QStringLiteral("tcp"));
        keys.emplace_back("network", jsonText(transport));
        // A WebSocket server answers only on its own path and, behind a CDN, only for its own Host.
        if (transport == QLatin1String("ws")) {
            Json wsOpts = Json::object();
            wsOpts["path"] = jsonText(nonEmptyOr(wsPath, QStringLiteral("/")));
            if (present(wsHost))
                wsOpts["headers"] = Json{{"Host", utf8(*wsHost)}};
            keys.emplace_back("ws-opts", std::move(wsOpts));
        }
        writeUdp();
    } else if (type == QLatin1String("trojan")) {
        keys.reserve(7);
        keys.emplace_back("password", jsonText(orDefault(password, QString())));
        if (present(serverName))
            keys.emplace_back("sni", jsonText(*serverName));
        writeUdp();
    } else if (type == QLatin1String("vless")) {
        keys.reserve(14);
        keys.emplace_back("uuid", jsonText(orDefault(uuid, QString())));
        keys.emplace_back("tls", true);
        keys.emplace_back("network", jsonText(orDefault(network, QStringLiteral("tcp"))));
        keys.emplace_back("servername", jsonText(nonEmptyOr(serverName, defaultServerName())));
        keys.emplace_back("flow", jsonText(nonEmptyOr(flow, QStringLiteral("xtls-rprx-vision"))));
        keys.emplace_back("udp", true);
        if (present(publicKey)) {
            Json reality = Json::object();
            reality["public-key"] = jsonText(*publicKey);
            reality["short-id"] = jsonText(orDefault(shortId, QString()));
            keys.emplace_back("reality-opts", std::move(reality));
        }
        keys.emplace_back("alpn", jsonTextList(alpn && !alpn->isEmpty() ? *alpn : QStringList{QStringLiteral("h2")}));
        keys.emplace_back("client-fingerprint", jsonText(nonEmptyOr(clientFingerprint, QStringLiteral("chrome"))));
        keys.emplace_back("smux", Json{{"enabled", false}});
    }
    return json;
}

} // namespace clash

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
    Json json = Json::object();
    json["name"] = jsonText(name);
    json["type"] = jsonText(type);
    json["server"] = jsonText(server);
    json["port"] = port;

    // Without "udp" the core relays only TCP through ss, vmess and trojan entries.
    const auto writeUdp = [&] {
        if (udp.value_or(false))
            json["udp"] = true;
    };

    if (type == QLatin1String("ss")) {
        json["cipher"] = jsonText(cipher.value_or(QString()));
        json["password"] = jsonText(orDefault(password, QString()));
        writeUdp();
    } else if (type == QLatin1String("vmess")) {
        json["uuid"] = jsonText(orDefault(uuid, QString()));
        json["alterId"] = alterId.value_or(0);
        json["cipher"] = jsonText(orDefault(cipher, QStringLiteral("auto")));
        if (tls.value_or(false))
            json["tls"] = true;
        const QString transport = orDefault(network, QStringLiteral("tcp"));
        json["network"] = jsonText(transport);
        // A WebSocket server answers only on its own path and, behind a CDN, only for its own Host.
        if (transport == QLatin1String("ws")) {
            Json wsOpts = Json::object();
            wsOpts["path"] = jsonText(nonEmptyOr(wsPath, QStringLiteral("/")));
            if (present(wsHost))
                wsOpts["headers"] = Json{{"Host", wsHost->toStdString()}};
            json["ws-opts"] = std::move(wsOpts);
        }
        writeUdp();
    } else if (type == QLatin1String("trojan")) {
        json["password"] = jsonText(orDefault(password, QString()));
        if (present(serverName))
            json["sni"] = jsonText(*serverName);
        writeUdp();
    } else if (type == QLatin1String("vless")) {
        json["uuid"] = jsonText(orDefault(uuid, QString()));
        json["tls"] = true;
        json["network"] = jsonText(orDefault(network, QStringLiteral("tcp")));
        json["servername"] = jsonText(nonEmptyOr(serverName, defaultServerName()));
        json["flow"] = jsonText(nonEmptyOr(flow, QStringLiteral("xtls-rprx-vision")));
        json["udp"] = true;
        if (present(publicKey)) {
            Json reality = Json::object();
            reality["public-key"] = jsonText(*publicKey);
            reality["short-id"] = jsonText(orDefault(shortId, QString()));
            json["reality-opts"] = std::move(reality);
        }
        json["alpn"] = jsonTextList(alpn && !alpn->isEmpty() ? *alpn : QStringList{QStringLiteral("h2")});
        json["client-fingerprint"] = jsonText(nonEmptyOr(clientFingerprint, QStringLiteral("chrome")));
        json["smux"] = Json{{"enabled", false}};
    }
    return json;
}

} // namespace clash

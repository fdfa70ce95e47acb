#pragma once

#include "models/ConfigJson.h"

#include <optional>

namespace clash {

// One proxy entry of the core configuration, made from one node of the service.
struct Proxy {
    QString name;
    QString type; // "ss", "vmess", "trojan" or "vless"
    QString server;
    int port = 0;
    // The service node's id as decimal text ("" without one): finds the selected node, never written.
    QString nodeId;

    std::optional<QString> password;
    std::optional<QString> cipher;
    std::optional<QString> uuid;
    std::optional<int> alterId;
    std::optional<bool> tls;
    std::optional<QString> network;
    // TLS server name: "sni" for trojan, "servername" for vless.
    std::optional<QString> serverName;
    std::optional<QString> flow;
    std::optional<QString> publicKey;
    std::optional<QString> shortId;
    std::optional<QString> clientFingerprint;
    std::optional<QStringList> alpn;

    // The node allows UDP: ss, vmess and trojan entries then carry "udp" (vless always does).
    std::optional<bool> udp;
    // Path and Host header of a vmess entry over "ws".
    std::optional<QString> wsPath;
    std::optional<QString> wsHost;

    // The TLS server name of vless entries whose node names none.
    static QString defaultServerName();

    Json toJson() const;
};

} // namespace clash

#pragma once

#include "models/ClashConfig.h"
#include "models/Proxy.h"

#include <QString>

#include <optional>
#include <span>

struct AppConfigModel;
struct NodeModel;

// Turns the service's nodes, the client's settings and the selected node into one complete core
// configuration. Keeps nothing between conversions except the control API secret of this run.
class NodeAdapter {
public:
    static NodeAdapter &getInstance();

    // One entry per convertible node (the others are logged and skipped), the group "Proxy" headed
    // by the node whose id is selectedNodeId (else the first entry), and every other section.
    // A settings value of the wrong type counts as absent and is logged as a warning; this never throws.
    clash::ClashConfig convertToClashConfig(std::span<const NodeModel> nodes, const AppConfigModel &settings,
                                            const std::optional<QString> &selectedNodeId);

    // The entry of one node, or nothing (logged) when it cannot be converted. Never throws.
    std::optional<clash::Proxy> convertNodeToProxy(const NodeModel &node);
    // The same for a node given as a JSON map with the node's keys (and the core's spellings
    // "server", "password", "cipher", "alter_id", "network" as fall-backs); null gives nothing
    // silently, any other non-map value gives nothing after a log line.
    std::optional<clash::Proxy> convertNodeToProxy(const clash::Json &node);

    // The entry's values by protocol, without the node id. Throws std::runtime_error
    // "不支持的节点类型: <type>" for a type that is not supported.
    clash::Proxy convertNodeToProxyConfig(const NodeModel &node);

    // The core's control API secret when the settings name none: random, made once per run.
    QString runSecret() const { return _runSecret; }
    // Tests and tools that need a reproducible configuration fix the run secret.
    void setRunSecret(const QString &secret) { _runSecret = secret; }

private:
    NodeAdapter();

    QString _runSecret;
};

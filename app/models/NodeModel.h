#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

// One proxy node as the service delivers it. Every field is optional and named after its JSON key;
// numbers arrive as any JSON number and are truncated toward zero.
struct NodeModel {
    // The name a node without one goes by, on its card and in the core.
    inline static const QString kUnnamed = QStringLiteral("未命名节点");

    std::optional<std::int64_t> id{};
    std::optional<QString> name{};
    std::optional<QString> host{};
    std::optional<QString> group{};
    std::optional<QString> type{};
    std::optional<std::int64_t> port{};
    std::optional<QString> passwd{};
    std::optional<QString> sni{};
    std::optional<std::int64_t> udp{};
    std::optional<QString> ip{};
    std::optional<std::int64_t> online_users{};
    std::optional<QString> country_code{};
    std::optional<QString> uuid{};
    std::optional<QString> method{};
    std::optional<std::int64_t> v2_alter_id{};
    std::optional<QString> v2_net{};
    std::optional<QString> v2_type{};
    std::optional<QString> v2_host{};
    std::optional<QString> v2_path{};
    std::optional<QString> v2_tls{};
    std::optional<QString> v2_sni{};
    std::optional<std::int64_t> vless{};
    std::optional<QString> leables{};
    std::optional<std::int64_t> traffic_rate{};
    std::optional<QString> vless_pulkey{};
    std::optional<QString> flow{};
    std::optional<QString> fingerprint{};
    std::optional<QString> public_key{};
    std::optional<QString> short_id{};
    std::optional<QString> server_name{};
    std::optional<std::int64_t> reality{};

    // Throws JsonTypeError when a value does not fit its field's kind.
    static NodeModel fromJson(const nlohmann::ordered_json &json);
    nlohmann::ordered_json toJson() const;

    bool operator==(const NodeModel &) const = default;
};

#include "models/NodeModel.h"

#include "models/JsonReader.h"
#include "models/JsonWriter.h"
#include "models/ServiceRecordBounds.h"

NodeModel NodeModel::fromJson(const nlohmann::ordered_json &json) {
    const JsonReader in(json, "NodeModel", ServiceRecordBounds::kFieldChars);
    NodeModel node;
    node.id = in.number("id");
    node.name = in.textWithin("name", ServiceRecordBounds::kNameChars);
    node.host = in.text("host");
    node.group = in.text("group");
    node.type = in.text("type");
    node.port = in.number("port");
    node.passwd = in.text("passwd");
    node.sni = in.text("sni");
    node.udp = in.number("udp");
    node.ip = in.text("ip");
    node.online_users = in.number("online_users");
    node.country_code = in.text("country_code");
    node.uuid = in.text("uuid");
    node.method = in.text("method");
    node.v2_alter_id = in.number("v2_alter_id");
    node.v2_net = in.text("v2_net");
    node.v2_type = in.text("v2_type");
    node.v2_host = in.text("v2_host");
    node.v2_path = in.text("v2_path");
    node.v2_tls = in.text("v2_tls");
    node.v2_sni = in.text("v2_sni");
    node.vless = in.number("vless");
    node.leables = in.text("leables");
    node.traffic_rate = in.number("traffic_rate");
    node.vless_pulkey = in.text("vless_pulkey");
    node.flow = in.text("flow");
    node.fingerprint = in.text("fingerprint");
    node.public_key = in.text("public_key");
    node.short_id = in.text("short_id");
    node.server_name = in.text("server_name");
    node.reality = in.number("reality");
    return node;
}

nlohmann::ordered_json NodeModel::toJson() const {
    JsonWriter out;
    out.put("id", id);
    out.put("name", name);
    out.put("host", host);
    out.put("group", group);
    out.put("type", type);
    out.put("port", port);
    out.put("passwd", passwd);
    out.put("sni", sni);
    out.put("udp", udp);
    out.put("ip", ip);
    out.put("online_users", online_users);
    out.put("country_code", country_code);
    out.put("uuid", uuid);
    out.put("method", method);
    out.put("v2_alter_id", v2_alter_id);
    out.put("v2_net", v2_net);
    out.put("v2_type", v2_type);
    out.put("v2_host", v2_host);
    out.put("v2_path", v2_path);
    out.put("v2_tls", v2_tls);
    out.put("v2_sni", v2_sni);
    out.put("vless", vless);
    out.put("leables", leables);
    out.put("traffic_rate", traffic_rate);
    out.put("vless_pulkey", vless_pulkey);
    out.put("flow", flow);
    out.put("fingerprint", fingerprint);
    out.put("public_key", public_key);
    out.put("short_id", short_id);
    out.put("server_name", server_name);
    out.put("reality", reality);
    return out.take();
}

#include "models/UserModel.h"

#include "models/JsonReader.h"
#include "models/JsonWriter.h"
#include "models/ServiceRecordBounds.h"

UserModel UserModel::fromJson(const nlohmann::ordered_json &json) {
    const JsonReader in(json, "UserModel", ServiceRecordBounds::kFieldChars);
    UserModel user;
    user.id = in.number("id");
    user.nickname = in.textWithin("nickname", ServiceRecordBounds::kNameChars);
    user.account = in.textWithin("account", ServiceRecordBounds::kNameChars);
    user.port = in.number("port");
    user.passwd = in.text("passwd");
    user.uuid = in.text("uuid");
    user.transfer_enable = in.any("transfer_enable");
    user.unusedTraffic = in.text("unusedTraffic");
    user.u = in.any("u");
    user.d = in.any("d");
    user.t = in.number("t");
    user.enable = in.number("enable");
    user.speed_limit = in.number("speed_limit");
    user.credit = in.number("credit");
    user.expired_at = in.text("expired_at");
    user.ban_time = in.any("ban_time");
    user.level = in.text("level");
    user.group = in.any("group");
    user.last_login = in.number("last_login");
    user.reset_time = in.any("reset_time");
    user.invite_num = in.number("invite_num");
    user.user_group_id = in.any("user_group_id");
    user.status = in.number("status");
    user.code = in.text("code");
    return user;
}

nlohmann::ordered_json UserModel::toJson() const {
    JsonWriter out;
    out.put("id", id);
    out.put("nickname", nickname);
    out.put("account", account);
    out.put("port", port);
    out.put("passwd", passwd);
    out.put("uuid", uuid);
    out.put("transfer_enable", transfer_enable);
    out.put("unusedTraffic", unusedTraffic);
    out.put("u", u);
    out.put("d", d);
    out.put("t", t);
    out.put("enable", enable);
    out.put("speed_limit", speed_limit);
    out.put("credit", credit);
    out.put("expired_at", expired_at);
    out.put("ban_time", ban_time);
    out.put("level", level);
    out.put("group", group);
    out.put("last_login", last_login);
    out.put("reset_time", reset_time);
    out.put("invite_num", invite_num);
    out.put("user_group_id", user_group_id);
    out.put("status", status);
    out.put("code", code);
    return out.take();
}

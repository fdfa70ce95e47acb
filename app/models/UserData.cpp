#include "models/UserData.h"

#include "models/JsonReader.h"
#include "models/JsonWriter.h"
#include "models/ServiceRecordBounds.h"

UserData UserData::fromJson(const nlohmann::ordered_json &json) {
    const JsonReader in(json, "UserData", ServiceRecordBounds::kFieldChars);
    UserData user;
    user.id = in.integer("id");
    using ServiceRecordBounds::kNameChars;
    user.email = in.textWithin(in.present("email") ? "email" : "account", kNameChars);
    user.name = in.textWithin(in.present("name") ? "name" : "nickname", kNameChars);
    user.avatar = in.text("avatar");
    user.created_at = in.text("created_at", "expired_at");
    user.updated_at = in.text("updated_at");
    user.nickname = in.textWithin("nickname", kNameChars);
    user.account = in.textWithin("account", kNameChars);
    user.port = in.integer("port");
    user.passwd = in.text("passwd");
    user.uuid = in.text("uuid");
    user.transfer_enable = in.integer("transfer_enable");
    user.unusedTraffic = in.text("unusedTraffic");
    user.u = in.integer("u");
    user.d = in.integer("d");
    user.t = in.integer("t");
    user.enable = in.integer("enable");
    user.speed_limit = in.integer("speed_limit");
    user.credit = in.integer("credit");
    user.expired_at = in.text("expired_at");
    user.ban_time = in.any("ban_time");
    user.level = in.text("level");
    user.group = in.any("group");
    user.last_login = in.integer("last_login");
    user.reset_time = in.any("reset_time");
    user.invite_num = in.integer("invite_num");
    user.user_group_id = in.any("user_group_id");
    user.status = in.integer("status");
    user.code = in.text("code");
    return user;
}

nlohmann::ordered_json UserData::toJson() const {
    JsonWriter out;
    out.put("id", id);
    out.put("email", email);
    out.put("name", name);
    out.put("avatar", avatar);
    out.put("created_at", created_at);
    out.put("updated_at", updated_at);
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

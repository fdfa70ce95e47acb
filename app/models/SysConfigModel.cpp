#include "models/SysConfigModel.h"

#include "models/JsonReader.h"
#include "models/JsonWriter.h"
#include "models/ServiceRecordBounds.h"

SysConfigModel SysConfigModel::fromJson(const nlohmann::ordered_json &json) {
    const JsonReader in(json, "SysConfigModel", ServiceRecordBounds::kFieldChars);
    SysConfigModel config;
    config.app_name = in.text("app_name");
    config.app_url = in.text("app_url");
    config.affurl = in.text("affurl");
    config.user_login_url = in.text("user_login_url");
    config.user_login_url_ke = in.text("user_login_url_ke");
    config.user_buy = in.text("user_buy");
    config.user_ticket = in.text("user_ticket");
    config.user_reg = in.text("user_reg");
    config.user_reset = in.text("user_reset");
    config.user_tutorial = in.text("user_tutorial");
    config.user_rofile = in.text("user_rofile");
    config.user_download = in.text("user_download");
    config.tag = in.number("tag");
    return config;
}

nlohmann::ordered_json SysConfigModel::toJson() const {
    JsonWriter out;
    out.put("app_name", app_name);
    out.put("app_url", app_url);
    out.put("affurl", affurl);
    out.put("user_login_url", user_login_url);
    out.put("user_login_url_ke", user_login_url_ke);
    out.put("user_buy", user_buy);
    out.put("user_ticket", user_ticket);
    out.put("user_reg", user_reg);
    out.put("user_reset", user_reset);
    out.put("user_tutorial", user_tutorial);
    out.put("user_rofile", user_rofile);
    out.put("user_download", user_download);
    out.put("tag", tag);
    return out.take();
}

#include "models/LoginModel.h"

#include "models/JsonReader.h"
#include "models/JsonWriter.h"
#include "models/ServiceRecordBounds.h"

namespace {

// The nine links, in the order they are read and written.
struct Link {
    const char *key;
    std::optional<QString> LoginModel::*field;
};
const Link kLinks[] = {
    {"tutorial", &LoginModel::tutorial},         {"swoftdownload", &LoginModel::swoftdownload},
    {"affurl", &LoginModel::affurl},             {"user_login_url", &LoginModel::user_login_url},
    {"user_buy", &LoginModel::user_buy},         {"user_ticket", &LoginModel::user_ticket},
    {"clash_config", &LoginModel::clash_config}, {"subUrl", &LoginModel::subUrl},
    {"subUrl2", &LoginModel::subUrl2},
};

} // namespace

LoginModel LoginModel::fromJson(const nlohmann::ordered_json &json) {
    using ServiceRecordBounds::kFieldChars;
    using ServiceRecordBounds::kTokenChars;
    const JsonReader top(json, "LoginModel", kFieldChars);
    std::optional<JsonReader> data;
    if (top.present("data"))
        data.emplace(top.raw("data"), "LoginModel.data", kFieldChars);

    LoginModel login;
    if (top.present("token"))
        login.token = top.textWithin("token", kTokenChars);
    else if (top.present("access_token"))
        login.token = top.textWithin("access_token", kTokenChars);
    else if (data && data->present("access_token"))
        login.token = data->textWithin("access_token", kTokenChars);

    if (data && data->present("user"))
        login.user = UserData::fromJson(data->raw("user"));
    else if (top.present("user"))
        login.user = UserData::fromJson(top.raw("user"));
    else if (data)
        login.user = UserData::fromJson(top.raw("data"));

    for (const Link &link : kLinks)
        login.*link.field = data && data->present(link.key) ? data->text(link.key) : top.text(link.key);
    return login;
}

nlohmann::ordered_json LoginModel::toJson() const {
    JsonWriter out;
    out.put("token", token);
    if (user)
        out.put("data", std::optional<nlohmann::ordered_json>(user->toJson()));
    for (const Link &link : kLinks)
        out.put(link.key, this->*link.field);
    return out.take();
}

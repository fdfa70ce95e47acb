#include "models/ActionResult.h"

ActionResult::ActionResult(ActionMethod method, std::optional<Json> data, QString id)
    : Action(method, std::move(data), std::move(id)) {}

ActionResult ActionResult::fromJson(const Json &object) {
    if (!object.is_object())
        throw std::invalid_argument("not an object");
    const auto method = object.find("method");
    if (method == object.end() || !method->is_string())
        throw std::invalid_argument("method missing");
    const auto parsed = actionMethodFromWireName(method->get_ref<const std::string &>());
    if (!parsed)
        throw std::invalid_argument("unknown method: " + method->get<std::string>());

    std::optional<Json> data;
    if (const auto it = object.find("data"); it != object.end() && !it->is_null())
        data = *it;

    QString id;
    if (const auto it = object.find("id"); it != object.end() && !it->is_null()) {
        if (!it->is_string())
            throw std::invalid_argument("id is not text");
        id = QString::fromStdString(it->get<std::string>());
    }
    return ActionResult(*parsed, std::move(data), std::move(id));
}

ActionResult ActionResult::failure(ActionMethod method, const QString &error, QString id) {
    Json data = Json::object();
    data["success"] = false;
    data["error"] = error.toStdString();
    return ActionResult(method, std::move(data), std::move(id));
}

QString ActionResult::toString() const {
    QString dataText = QStringLiteral("null");
    if (data() && data()->is_string())
        dataText = QString::fromStdString(data()->get<std::string>());
    else if (data())
        dataText = QString::fromStdString(data()->dump(-1, ' ', false, Json::error_handler_t::replace));
    return QStringLiteral("方法=") + actionMethodText(method()) + QStringLiteral(", 数据=") + dataText +
           QStringLiteral(", ID=") + id();
}

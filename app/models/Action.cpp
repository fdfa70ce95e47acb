#include "models/Action.h"

Action::Action(ActionMethod method, std::optional<Json> data, QString id)
    : _method(method), _data(std::move(data)), _id(std::move(id)) {}

Action::Json Action::toJson() const {
    Json object = Json::object();
    object["method"] = std::string(actionMethodWireName(_method));
    if (_data)
        object["data"] = *_data;
    object["id"] = _id.toStdString();
    return object;
}

std::string Action::toLine() const {
    // A text the core sent us may hold invalid UTF-8; it must not make the encoder throw.
    return toJson().dump(-1, ' ', false, Json::error_handler_t::replace);
}

#pragma once

#include "models/ActionMethod.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

// One request line of the control socket. An absent data is left out of the line; a present
// false, 0 or empty text is still written.
class Action {
public:
    using Json = nlohmann::ordered_json;

    Action(ActionMethod method, std::optional<Json> data, QString id);
    // An empty "message" without data or id (a placeholder until a real one is assigned).
    Action() : Action(ActionMethod::message, std::nullopt, {}) {}

    ActionMethod method() const { return _method; }
    const std::optional<Json> &data() const { return _data; }
    const QString &id() const { return _id; }

    // {"method", ["data",] "id"} in that order.
    Json toJson() const;
    // The object as one line of compact JSON (no line feed at the end).
    std::string toLine() const;

private:
    ActionMethod _method;
    std::optional<Json> _data;
    QString _id;
};

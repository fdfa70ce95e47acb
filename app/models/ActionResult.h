#pragma once

#include "models/Action.h"

#include <stdexcept>

// A reply or event read from the control socket, or a result the client made up itself
// (then its data is {"success": false, "error": text}). Success is read from data by each caller.
class ActionResult : public Action {
public:
    ActionResult(ActionMethod method, std::optional<Json> data, QString id);
    ActionResult() = default;

    // Decodes one received object. Throws std::invalid_argument when "method" is missing, null or
    // not a known name, or when "id" is neither text nor null.
    static ActionResult fromJson(const Json &object);

    // A locally made failure: data {"success": false, "error": error}.
    static ActionResult failure(ActionMethod method, const QString &error, QString id = {});

    // "方法=ActionMethod.x, 数据=..., ID=..."
    QString toString() const;
};

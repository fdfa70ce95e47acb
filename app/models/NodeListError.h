#pragma once

#include "models/JsonTypeError.h"

#include <QString>

// A node list of the service that was refused whole; its text says why in the user's words, for
// the page and the log alike.
class NodeListError : public JsonTypeError {
public:
    explicit NodeListError(const QString &reason) : JsonTypeError(reason.toStdString()) {}

    QString reason() const { return QString::fromUtf8(what()); }
};

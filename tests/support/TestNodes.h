#pragma once

#include "models/NodeModel.h"

#include <QList>
#include <QString>

#include <cstdint>

// A vless node whose host and uuid follow from its id.
NodeModel testNode(std::int64_t id, const QString &name);
// The node list the core tests keep in the settings store: "香港 01", "日本 02", "美国 03" (ids 1-3).
QList<NodeModel> testNodeList();

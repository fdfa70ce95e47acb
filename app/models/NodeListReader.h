#pragma once

#include "models/NodeModel.h"

#include <QList>

#include <nlohmann/json.hpp>

// The account's node list as the service sends it, read whole or refused whole.
class NodeListReader {
public:
    // The nodes of the list in the service's order, their names made unique. Throws NodeListError
    // when the list is no list, holds more than ServiceRecordBounds::kNodes nodes, or holds a node
    // that does not read.
    static QList<NodeModel> fromJson(const nlohmann::ordered_json &data);

    // Gives a node whose name an earlier node already goes by a name of its own: the name with
    // " (2)", " (3)", … after it, cut so that it stays within ServiceRecordBounds::kNameChars, and
    // never the name of another node of the list. A node without a name goes by
    // NodeModel::kUnnamed in the core, and so is counted under that name.
    static void makeNamesUnique(QList<NodeModel> &nodes);
};

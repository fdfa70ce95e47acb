#include "support/YamlToJson.h"

#include <yaml-cpp/yaml.h>

#include <regex>
#include <stdexcept>

namespace {

nlohmann::ordered_json plainScalar(const std::string &text) {
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    if (text == "~" || text == "null")
        return nullptr;
    static const std::regex integer("-?[0-9]+");
    static const std::regex decimal("-?[0-9]+\\.[0-9]+([eE][-+]?[0-9]+)?");
    if (std::regex_match(text, integer))
        return text.front() == '-' ? nlohmann::ordered_json(std::stoll(text))
                                   : nlohmann::ordered_json(std::stoull(text));
    if (std::regex_match(text, decimal))
        return std::stod(text);
    throw std::runtime_error("unquoted text in YAML: " + text);
}

nlohmann::ordered_json convert(const YAML::Node &node) {
    switch (node.Type()) {
    case YAML::NodeType::Map: {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (const auto &entry : node) {
            const std::string key = entry.first.as<std::string>();
            if (object.contains(key))
                throw std::runtime_error("duplicate key in YAML: " + key);
            object[key] = convert(entry.second);
        }
        return object;
    }
    case YAML::NodeType::Sequence: {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto &item : node)
            array.push_back(convert(item));
        return array;
    }
    case YAML::NodeType::Scalar:
        // "!" marks a quoted scalar, "?" a plain one whose type YAML would guess.
        return node.Tag() == "!" ? nlohmann::ordered_json(node.Scalar()) : plainScalar(node.Scalar());
    case YAML::NodeType::Null:
        return nullptr;
    case YAML::NodeType::Undefined:
        break;
    }
    throw std::runtime_error("undefined YAML node");
}

} // namespace

nlohmann::ordered_json yamlToJson(const std::string &yaml) {
    return convert(YAML::Load(yaml));
}

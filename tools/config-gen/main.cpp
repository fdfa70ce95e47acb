// config-gen --json|--yaml NODES.json SETTINGS.json [SELECTED_ID]
//
// Reads a JSON array of nodes as the service sends them and a settings file as the client stores
// it, and prints the core configuration the client would load: compact JSON (--json) or the YAML
// profile (--yaml). Exit status 2, with the reason on standard error, for unreadable input.

#include "engine/config/ConfigGenerator.h"
#include "engine/config/NodeAdapter.h"
#include "models/AppConfigModel.h"
#include "models/NodeModel.h"

#include <QFile>

#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Status for wrong arguments and for any input that cannot be opened or parsed; other exceptions
// exit with 1.
constexpr int kUnreadableInput = 2;

struct UnreadableInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Both an open failure and a parse error become UnreadableInput prefixed with the path, so main
// reports either one with status 2. ordered_json keeps object keys in file order.
nlohmann::ordered_json readJson(const char *path) {
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly))
        throw UnreadableInput(std::string(path) + ": " + file.errorString().toStdString());
    try {
        return nlohmann::ordered_json::parse(file.readAll().toStdString());
    } catch (const std::exception &error) {
        throw UnreadableInput(std::string(path) + ": " + error.what());
    }
}

std::vector<NodeModel> readNodes(const char *path) {
    const nlohmann::ordered_json json = readJson(path);
    if (!json.is_array())
        throw UnreadableInput(std::string(path) + ": 需要节点数组, 实际为 " + json.type_name());
    std::vector<NodeModel> nodes;
    nodes.reserve(json.size());
    try {
        for (const auto &node : json)
            nodes.push_back(NodeModel::fromJson(node));
    } catch (const std::exception &error) {
        // The position counts from 1: a failure converting the third element, after two nodes were
        // pushed, names node 3.
        throw UnreadableInput(std::string(path) + ": 第 " + std::to_string(nodes.size() + 1) + " 个节点: " + error.what());
    }
    return nodes;
}

AppConfigModel readSettings(const char *path) {
    try {
        return AppConfigModel::fromJson(readJson(path));
    } catch (const UnreadableInput &) {
        throw;
    } catch (const std::exception &error) {
        throw UnreadableInput(std::string(path) + ": " + error.what());
    }
}

int usage() {
    std::cerr << "usage: config-gen --json|--yaml NODES.json SETTINGS.json [SELECTED_ID]\n";
    return kUnreadableInput;
}

} // namespace

int main(int argc, char **argv) {
    // argc includes the program name, so format, nodes and settings make 4 and an optional
    // selected id makes 5.
    if (argc < 4 || argc > 5)
        return usage();
    const std::string format = argv[1];
    if (format != "--json" && format != "--yaml")
        return usage();

    try {
        const std::vector<NodeModel> nodes = readNodes(argv[2]);
        const AppConfigModel settings = readSettings(argv[3]);
        std::optional<QString> selectedId;
        if (argc == 5)
            selectedId = QString::fromLocal8Bit(argv[4]);

        clash::ClashConfig config = NodeAdapter::getInstance().convertToClashConfig(nodes, settings, selectedId);
        // dump(-1) gives single-line JSON, and the replace handler substitutes invalid UTF-8
        // instead of throwing.
        const std::string text =
            format == "--json"
                ? std::move(config).toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n"
                : ConfigGenerator::toYaml(std::move(config).toJson());
        std::fwrite(text.data(), 1, text.size(), stdout);
        // A failed flush of standard output turns an otherwise successful run into status 1.
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const UnreadableInput &error) {
        std::cerr << "config-gen: " << error.what() << "\n";
        return kUnreadableInput;
    } catch (const std::exception &error) {
        std::cerr << "config-gen: " << error.what() << "\n";
        return 1;
    }
}

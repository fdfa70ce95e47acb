#include "engine/manager/CoreProfileWriter.h"

#include "engine/config/ConfigGenerator.h"
#include "engine/config/NodeAdapter.h"
#include "engine/manager/ClashManagerCommon.h"
#include "engine/manager/CoreState.h"
#include "engine/manager/ListenerPortHold.h"
#include "engine/service/ClashService.h"
#include "models/BoundedJson.h"
#include "settings/AppConfigManager.h"

using json = nlohmann::ordered_json;
using namespace clash_manager;

namespace {

// Why the core did not take a configuration: the error of a failure reply, else its whole text.
QString refusalReason(const QString &answer) {
    const json decoded = tryDecodeJson(answer.toStdString()).value_or(json());
    if (auto failure = failureOf(decoded))
        return *failure;
    return answer;
}

// The TUN section of the profile: with TUN on, the stored settings over the defaults of the
// platform; off, the stored section (or the defaults) with the switch off.
json tunSection(bool tunMode, const std::optional<json> &stored) {
    auto storedValue = [&](const char *key) -> std::optional<json> {
        if (stored && stored->is_object() && stored->contains(key) && !(*stored)[key].is_null())
            return (*stored)[key];
        return std::nullopt;
    };
    json tun = json::object();
    if (tunMode) {
        tun["enable"] = true;
        tun["stack"] = storedValue("stack").value_or("system");
        if (auto device = storedValue("device"))
            tun["device"] = *device;
        tun["auto-route"] = storedValue("auto-route").value_or(true);
        tun["auto-redirect"] = storedValue("auto-redirect").value_or(true);
        tun["auto-detect-interface"] = storedValue("auto-detect-interface").value_or(true);
        tun["dns-hijack"] = storedValue("dns-hijack").value_or(json::array({"any:53"}));
        if (auto exclude = storedValue("inet4-route-exclude-address"))
            tun["inet4-route-exclude-address"] = *exclude;
        const json &stack = tun["stack"];
        logger().info(QStringLiteral("TUN 模式已启用，使用 appConfig 配置，操作系统: %1，栈: %2")
                          .arg(kPlatform, stack.is_string() ? QString::fromStdString(stack.get<std::string>())
                                                            : jsonText(stack)));
    } else if (stored && stored->is_object()) {
        tun = *stored;
        tun["enable"] = false;
        logger().info(QStringLiteral("TUN 模式已禁用，使用配置中的 TUN 设置"));
    } else {
        tun["enable"] = false;
        tun["stack"] = "system";
        tun["auto-route"] = true;
        logger().info(QStringLiteral("TUN 模式已禁用，使用默认 TUN 配置，操作系统: %1，栈: system").arg(kPlatform));
    }
    return tun;
}

} // namespace

json ProxyGroupMapping::toJson() const {
    json map = json::object();
    map[group.toStdString()] = proxy.toStdString();
    return map;
}

QCoro::Task<bool> CoreProfileWriter::load(bool tunMode, bool isPatch, std::optional<ProxyGroupMapping> selectedMap,
                                          std::optional<QString> mode) {
    auto fail = [this](const QString &logLine, const QString &cause) {
        logger().error(logLine);
        _state.lastError = cause;
        return false;
    };
    try {
        auto &store = AppConfigManager::getInstance();
        auto &service = ClashService::getInstance();
        logger().info(QStringLiteral("更新 Clash 配置，补丁模式: %1, TUN模式: %2").arg(boolText(isPatch), boolText(tunMode)));
        const AppConfigModel settings = store.config();
        const std::optional<json> stored = settings.tun;
        logger().info(QStringLiteral("当前 appConfig 中的 TUN 配置: %1")
                          .arg(stored ? jsonText(*stored) : QStringLiteral("null")));

        const std::optional<NodeModel> selected = co_await store.getSelectedNode();
        if (selected)
            logger().info(QStringLiteral("使用选中的节点: %1 (ID: %2)")
                              .arg(selected->name.value_or(QStringLiteral("null")),
                                   selected->id ? QString::number(*selected->id) : QStringLiteral("null")));
        else
            logger().warning(QStringLiteral("未找到选中的节点，可能导致配置异常"));

        const QList<NodeModel> nodes = store.nodeList.get();
        logger().info(QStringLiteral("节点列表包含 %1 个节点").arg(nodes.size()));
        if (nodes.isEmpty()) {
            const QString cause = QStringLiteral("节点列表为空，无法生成配置");
            co_return fail(cause, cause);
        }

        AppConfigModel effective = settings;
        effective.tun = tunSection(tunMode, stored);
        if (const auto &held = _ports.held()) {
            // A running proxy stays on the ports the system proxy points at.
            effective.mixedPort = held->mixed;
            effective.port = held->http;
            effective.socksPort = held->socks;
        }
        if (mode)
            effective.mode = *mode;
        std::optional<QString> selectedId;
        if (selected && selected->id)
            selectedId = QString::number(*selected->id);
        clash::ClashConfig config = NodeAdapter::getInstance().convertToClashConfig(nodes, effective, selectedId);

        // The configuration is one tree from here on: the profile is written from the request's
        // own copy, and the request goes once its text is made. With every node a proxy, each
        // further copy while the core reads the configuration would cost as much as the list.
        json request = json::object();
        request["profile-id"] = _state.profileId.toStdString();
        request["config"] = std::move(config).toJson();

        QString fileName = _state.profileId + QStringLiteral(".yaml");
        const QString path = co_await ConfigGenerator::getInstance().writeProfile(request["config"], std::move(fileName));
        logger().info(QStringLiteral("配置文件已生成: %1").arg(path));

        ProxyGroupMapping mapping;
        if (selectedMap)
            mapping = *selectedMap;
        else if (selected && selected->name)
            mapping = ProxyGroupMapping{QStringLiteral("Proxy"), *selected->name};

        co_await service.forceGc();

        json params = json::object();
        params["is-patch"] = isPatch;
        params["selected-map"] = mapping.toJson();
        params["test-url"] = ClashService::delayTestUrl().toStdString();
        params["override-dns"] = false;
        request["params"] = params;

        if (!service.isInitialized())
            co_return fail(kNotInitialized, kNotInitialized);

        co_await service.getProfile();
        // Never the tree and both texts of it at once: the tree goes once its text is made.
        std::string requestUtf8 = request.dump();
        request = json();
        QString requestText = QString::fromStdString(requestUtf8);
        requestUtf8 = std::string();
        const QString answer = co_await service.updateConfig(std::move(requestText));
        if (!answer.isEmpty())
            co_return fail(QStringLiteral("更新配置失败: %1").arg(answer), refusalReason(answer));
        logger().info(QStringLiteral("配置更新成功"));
        co_return true;
    } catch (const std::exception &e) {
        co_return fail(QStringLiteral("更新配置失败: %1").arg(errorText(e)), errorText(e));
    }
}

#include "settings/AppConfigManager.h"

#include "foundation/AppLogger.h"
#include "foundation/Clock.h"
#include "foundation/LogExcerpt.h"
#include "foundation/PathManager.h"
#include "models/BoundedJson.h"
#include "models/JsonTypeError.h"
#include "settings/SharedPreferencesUtil.h"

#include <exception>

namespace {

AppLogger &log() { return AppLogger::getInstance(); }

// A value of the settings for a log line: the file may hold one of any length.
QString text(const nlohmann::ordered_json &json) { return logExcerpt(QString::fromStdString(json.dump())); }
QString text(const std::optional<nlohmann::ordered_json> &json) { return json ? text(*json) : QStringLiteral("null"); }

QString reason(const std::exception &error) { return QString::fromUtf8(error.what()); }

// The settings as compared at start-up: everything but the time of the last change.
std::string comparable(const AppConfigModel &config) {
    auto json = config.toJson();
    json.erase("updated_at");
    return json.dump();
}

// A port outside 1-65535 can never be listened on: it is refused like a field of the wrong type,
// so its default takes its place and the log names it. Before, the welcome page's port search
// replaced it without a word and the core's configuration put 7890 in its place.
void refusePortsOutOfRange(AppConfigModel &loaded, std::vector<AppConfigModel::FieldRefusal> &refused) {
    const std::pair<const char *, std::optional<std::int64_t> *> ports[] = {
        {"port", &loaded.port},
        {"socks-port", &loaded.socksPort},
        {"mixed-port", &loaded.mixedPort},
        {"redir-port", &loaded.redirPort},
        {"tproxy-port", &loaded.tproxyPort}};
    for (const auto &[key, port] : ports) {
        if (*port && (**port < 1 || **port > 65535)) {
            refused.push_back({QString::fromUtf8(key), QStringLiteral("端口超出范围 1-65535: %1").arg(**port)});
            port->reset();
        }
    }
}

} // namespace

std::unique_ptr<AppConfigManager> &AppConfigManager::slot() {
    static std::unique_ptr<AppConfigManager> instance;
    return instance;
}

AppConfigManager &AppConfigManager::getInstance() {
    auto &instance = slot();
    if (!instance)
        instance.reset(new AppConfigManager());
    return *instance;
}

void AppConfigManager::resetForTests() {
    slot().reset();
}

AppConfigManager::AppConfigManager() : _config(AppConfigModel::createDefault()) {}

QCoro::Task<bool> AppConfigManager::initialize() {
    if (_initialized)
        co_return true;
    try {
        log().info(QStringLiteral("初始化AppConfig管理器"));
        const AppConfigModel defaults = AppConfigModel::createDefault();
        log().info(QStringLiteral("测试默认配置TUN: ") + text(defaults.tun));

        // Without its data directory the client has no file of its own: the defaults stay in
        // memory (their save is refused) rather than a file of the working directory being used.
        const bool ownFolder = PathManager::getInstance().hasDataDirectory();
        const QString path = PathManager::getInstance().getConfigFilePath();
        FileRead file = ownFolder ? FileUtils::readFile(path, kMaxFileBytes) : FileRead{};

        if (file.status == FileRead::Status::missing) {
            log().info(QStringLiteral("配置文件不存在，使用默认配置"));
            _config.set(AppConfigModel::createDefault());
            co_await saveConfig();
        } else {
            co_await loadFile(path, std::move(file));
        }

        _initialized = true;
        checkTunConfig();
        co_await repairRouteExcludeAddresses();
        co_return true;
    } catch (const std::exception &error) {
        log().error(QStringLiteral("初始化配置管理器失败"), reason(error));
        co_return false;
    }
}

QCoro::Task<void> AppConfigManager::loadFile(QString path, FileRead file) {
    if (file.status == FileRead::Status::tooLarge) {
        log().error(QStringLiteral("配置文件过大(%1 字节，上限 %2 字节)，未读取，使用默认配置")
                        .arg(file.size)
                        .arg(kMaxFileBytes));
        // Renamed, not copied: a copy of a file this large is the stall and the disk it costs twice.
        co_await replaceUnusableFile(path, FileUtils::SetAside::byRename);
        co_return;
    }
    std::vector<AppConfigModel::FieldRefusal> refused;
    std::optional<AppConfigModel> loaded;
    try {
        if (file.status == FileRead::Status::failed)
            throw std::runtime_error("无法读取配置文件");
        // The client writes the file whole by a rename, never empty: an empty one was damaged
        // by something else, and the settings it held are lost.
        if (file.bytes.isEmpty())
            throw std::runtime_error("配置文件为空");
        const std::string bytes = QString::fromUtf8(file.bytes).toStdString();
        loaded = AppConfigModel::fromJson(decodeJson(bytes), &refused);
    } catch (const std::exception &error) {
        log().error(QStringLiteral("解析配置文件失败，使用默认配置"), reason(error));
    }
    if (!loaded) {
        co_await replaceUnusableFile(path, FileUtils::SetAside::byCopy);
        co_return;
    }
    refusePortsOutOfRange(*loaded, refused);

    const AppConfigModel merged = mergeConfigs(AppConfigModel::createDefault(), *loaded);
    _config.set(merged);
    log().info(QStringLiteral("配置文件加载并合并成功"));
    for (const auto &refusal : refused)
        log().warning(QStringLiteral("配置项无法读取，已使用默认值: ") + refusal.field, refusal.reason);

    if (!refused.empty()) {
        // The file is rewritten with what did read; the original stays beside it for whoever
        // wants the rest back.
        QString error;
        const QString copy = FileUtils::setAside(path, FileUtils::SetAside::byCopy, &error);
        if (copy.isEmpty()) {
            log().error(QStringLiteral("备份配置文件失败，保留原文件: ") + path, error);
            co_return;
        }
        log().warning(QStringLiteral("已将含无效字段的配置文件备份到: ") + copy);
        co_await saveConfig();
    } else if (comparable(*loaded) != comparable(merged)) {
        log().info(QStringLiteral("检测到配置文件缺少新字段，正在更新配置文件"));
        co_await saveConfig();
    }
}

QCoro::Task<void> AppConfigManager::replaceUnusableFile(QString path, FileUtils::SetAside how) {
    _config.set(AppConfigModel::createDefault());
    QString error;
    const QString copy = FileUtils::setAside(path, how, &error);
    // Defaults replace the file only once it is kept aside for whoever wants it back.
    if (copy.isEmpty()) {
        log().error(QStringLiteral("备份损坏的配置文件失败，保留原文件: ") + path, error);
        co_return;
    }
    log().warning(QStringLiteral("已将无法读取的配置文件备份到: ") + copy);
    co_await saveConfig();
}

nlohmann::ordered_json AppConfigManager::mergeMap(const nlohmann::ordered_json &defaults,
                                                  const nlohmann::ordered_json &loaded) {
    nlohmann::ordered_json merged = defaults;
    for (const auto &[key, value] : loaded.items())
        merged[key] = value;
    return merged;
}

AppConfigModel AppConfigManager::mergeConfigs(const AppConfigModel &defaults, const AppConfigModel &loaded) const {
    log().info(QStringLiteral("默认配置 TUN: ") + text(defaults.tun));
    log().info(QStringLiteral("加载配置 TUN: ") + text(loaded.tun));

    const auto mergeSection = [](const std::optional<nlohmann::ordered_json> &fallback,
                                 const std::optional<nlohmann::ordered_json> &fromFile) {
        if (!fromFile)
            return fallback;
        if (!fallback)
            return fromFile;
        return std::optional<nlohmann::ordered_json>(mergeMap(*fallback, *fromFile));
    };

    log().info(QStringLiteral("_mergeTunConfig - defaultTun: ") + text(defaults.tun));
    log().info(QStringLiteral("_mergeTunConfig - loadedTun: ") + text(loaded.tun));
    if (!loaded.tun)
        log().info(QStringLiteral("loadedTun为null，使用默认TUN配置"));
    else if (!defaults.tun)
        log().info(QStringLiteral("defaultTun为null，使用加载的TUN配置"));
    const auto tun = mergeSection(defaults.tun, loaded.tun);
    log().info(QStringLiteral("_mergeTunConfig - 合并结果: ") + text(tun));

    AppConfigModel changes = loaded;
    changes.dns = mergeSection(defaults.dns, loaded.dns);
    changes.tun = tun;
    changes.updatedAt = Clock::instance().now();
    const AppConfigModel merged = defaults.copyWith(changes);
    log().info(QStringLiteral("合并后配置 TUN: ") + text(merged.tun));
    return merged;
}

void AppConfigManager::checkTunConfig() const {
    log().info(QStringLiteral("验证配置完整性..."));
    const auto &tun = config().tun;
    if (!tun) {
        log().error(QStringLiteral("TUN配置不存在"));
        return;
    }
    const auto exclude = tun->find("inet4-route-exclude-address");
    const nlohmann::ordered_json excluded = exclude == tun->end() ? nlohmann::ordered_json() : *exclude;
    log().info(QStringLiteral("当前TUN配置中的inet4-route-exclude-address: ") + text(excluded));
    if (excluded.is_array() && excluded.size() < 2)
        log().error(QStringLiteral("检测到inet4-route-exclude-address字段不完整，期望2个值，实际%1个").arg(excluded.size()));
    const auto device = tun->find("device");
    log().info(QStringLiteral("当前TUN配置中的device: ") + text(device == tun->end() ? nlohmann::ordered_json() : *device));
}

QCoro::Task<void> AppConfigManager::repairRouteExcludeAddresses() {
    const auto &tun = config().tun;
    if (!tun)
        co_return;
    const auto exclude = tun->find("inet4-route-exclude-address");
    if (exclude == tun->end() || !exclude->is_array() || exclude->size() >= 2)
        co_return;
    log().info(QStringLiteral("检测到inet4-route-exclude-address字段不完整，正在修复..."));
    nlohmann::ordered_json repaired = *tun;
    repaired["inet4-route-exclude-address"] = AppConfigModel::defaultRouteExcludeAddresses();
    _config.set(config().copyWith({.tun = repaired, .updatedAt = Clock::instance().now()}));
    co_await saveConfig();
    log().info(QStringLiteral("inet4-route-exclude-address字段已修复"));
}

bool AppConfigManager::writeConfigFile(const QString &successText, const QString &failureText,
                                       const QString &errorText) {
    if (!PathManager::getInstance().hasDataDirectory()) {
        log().error(failureText, QStringLiteral("数据目录未初始化"));
        return false;
    }
    try {
        const QString json = QString::fromStdString(config().toJson().dump());
        const bool written = FileUtils::writeFile(PathManager::getInstance().getConfigFilePath(), json);
        if (written)
            log().info(successText);
        else
            log().error(failureText);
        return written;
    } catch (const std::exception &error) {
        log().error(errorText, reason(error));
        return false;
    }
}

QCoro::Task<bool> AppConfigManager::saveConfig() {
    co_return writeConfigFile(QStringLiteral("配置保存成功"), QStringLiteral("配置保存失败"),
                              QStringLiteral("保存配置文件失败"));
}

QCoro::Task<bool> AppConfigManager::updateConfig(AppConfigModel config) {
    // Observers hear of every update, even one that repeats the current settings.
    _config.setSilently(std::move(config));
    _config.refresh();
    co_return co_await saveConfig();
}

QCoro::Task<bool> AppConfigManager::updatePartialConfig(PartialConfig changes) {
    AppConfigModel updated = config().copyWith({.port = changes.port,
                                                .socksPort = changes.socksPort,
                                                .mixedPort = changes.mixedPort,
                                                .allowLan = changes.allowLan,
                                                .logLevel = changes.logLevel,
                                                .dns = changes.dns,
                                                .tun = changes.tun,
                                                .updatedAt = Clock::instance().now()});
    co_return co_await updateConfig(std::move(updated));
}

QCoro::Task<bool> AppConfigManager::updateConfigSilently(AppConfigModel config) {
    _config.setSilently(std::move(config));
    co_return writeConfigFile(QStringLiteral("配置静默保存成功"), QStringLiteral("配置静默保存失败"),
                              QStringLiteral("静默保存配置文件失败"));
}

void AppConfigManager::setSysConfig(SysConfigModel config) {
    sysConfig.set(std::move(config));
    log().info(QStringLiteral("系统配置已更新"));
}

void AppConfigManager::setLoginInfo(LoginModel login) {
    loginInfo.set(std::move(login));
    log().info(QStringLiteral("登录信息已更新"));
}

void AppConfigManager::clearLoginInfo() {
    loginInfo.set(std::nullopt);
    log().info(QStringLiteral("登录信息已清除"));
}

bool AppConfigManager::isLoggedIn() const {
    const auto &login = loginInfo.get();
    return login && login->token && !login->token->isEmpty();
}

void AppConfigManager::setNodeList(QList<NodeModel> nodes) {
    const auto count = nodes.size();
    _nodeListRefusal.clear();
    nodeList.set(std::move(nodes));
    log().info(QStringLiteral("节点列表已更新: %1个节点").arg(count));
}

void AppConfigManager::setNodeListRefused(QString reason) {
    _nodeListRefusal = std::move(reason);
}

void AppConfigManager::clearNodeList() {
    _nodeListRefusal.clear();
    nodeList.set({});
    log().info(QStringLiteral("节点列表已清除"));
}

QCoro::Task<bool> AppConfigManager::setSelectedNode(NodeModel node, bool updateUI) {
    const QString name = node.name.value_or(QString());
    selectedNode.set(node);
    if (updateUI)
        selectedNodeName.set(name.isEmpty() ? kNoNodeSelected : name);
    try {
        auto &prefs = SharedPreferencesUtil::instance();
        co_await prefs.init();
        // A node without an id or a name must not leave the previous node's value behind.
        bool idStored = false;
        if (node.id)
            idStored = co_await prefs.setInt(SharedPreferencesUtil::kSelectedNode, *node.id);
        else
            idStored = co_await prefs.remove(SharedPreferencesUtil::kSelectedNode);
        bool nameStored = false;
        if (!name.isEmpty())
            nameStored = co_await prefs.setString(SharedPreferencesUtil::kSelectedNodeName, name);
        else
            nameStored = co_await prefs.remove(SharedPreferencesUtil::kSelectedNodeName);
        if (!idStored || !nameStored)
            throw std::runtime_error("偏好设置写入失败");
        log().info(QStringLiteral("已选择节点并保存: ") + name);
        co_return true;
    } catch (const std::exception &error) {
        log().error(QStringLiteral("保存选中节点失败"), reason(error));
        co_return false;
    }
}

QCoro::Task<std::optional<NodeModel>> AppConfigManager::getSelectedNode() {
    if (selectedNode.get())
        co_return selectedNode.get();
    try {
        auto &prefs = SharedPreferencesUtil::instance();
        const auto id = co_await prefs.getInt(SharedPreferencesUtil::kSelectedNode,
                                              SharedPreferencesUtil::OnWrongType::readAsAbsent);
        if (!id)
            co_return std::nullopt;
        for (const NodeModel &node : nodeList.get()) {
            if (node.id == *id) {
                selectedNode.set(node);
                const QString name = node.name.value_or(QString());
                selectedNodeName.set(name.isEmpty() ? kNoNodeSelected : name);
                co_return node;
            }
        }
        const auto name = co_await prefs.getString(SharedPreferencesUtil::kSelectedNodeName,
                                                   SharedPreferencesUtil::OnWrongType::readAsAbsent);
        if (name && !name->isEmpty())
            selectedNodeName.set(*name);
        co_return std::nullopt;
    } catch (const std::exception &error) {
        log().error(QStringLiteral("获取选中节点失败"), reason(error));
        co_return std::nullopt;
    }
}

QCoro::Task<bool> AppConfigManager::clearSelectedNode() {
    selectedNode.set(std::nullopt);
    selectedNodeName.set(kNoNodeSelected);
    try {
        auto &prefs = SharedPreferencesUtil::instance();
        const bool idRemoved = co_await prefs.remove(SharedPreferencesUtil::kSelectedNode);
        const bool nameRemoved = co_await prefs.remove(SharedPreferencesUtil::kSelectedNodeName);
        if (!idRemoved || !nameRemoved)
            throw std::runtime_error("偏好设置写入失败");
        log().info(QStringLiteral("已清除选中节点"));
        co_return true;
    } catch (const std::exception &error) {
        log().error(QStringLiteral("清除选中节点失败"), reason(error));
        co_return false;
    }
}

#pragma once

#include "foundation/FileUtils.h"
#include "foundation/Observable.h"
#include "models/AppConfigModel.h"
#include "models/LoginModel.h"
#include "models/NodeModel.h"
#include "models/SysConfigModel.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

// The one owner of the client's settings and of the state pages and engine share: the service's
// system configuration, the sign-in result, the node list and the selected node. Views subscribe
// to the observable values; only the settings (in "app_config.json") and the selected node (in
// the preferences) outlive the run.
class AppConfigManager {
public:
    // Shown whenever no node is selected or the node has no name.
    inline static const QString kNoNodeSelected = QStringLiteral("未选节点,点击加速自动获取");

    // The settings updatePartialConfig may change; absent fields stay as they are.
    struct PartialConfig {
        std::optional<std::int64_t> port{};
        std::optional<std::int64_t> socksPort{};
        std::optional<std::int64_t> mixedPort{};
        std::optional<bool> allowLan{};
        std::optional<QString> logLevel{};
        std::optional<nlohmann::ordered_json> dns{};
        std::optional<nlohmann::ordered_json> tun{};
    };

    // The largest settings file that is read; a larger one is set aside unread. A real file is
    // under 2 KB (the defaults under 1 KB, the advanced dialog adds a few addresses), and even a
    // hand-made "hosts" of 10 000 entries of 90 characters, as many as one JSON object of a file
    // may hold, stays under it. A file at the bound is read, decoded and merged in about 50 ms,
    // once, before the window shows (SettingsLoadBench); a 200 MiB file stalled the start for
    // over a second and left a 200 MiB copy beside it.
    static constexpr qint64 kMaxFileBytes = 1024 * 1024;

    static AppConfigManager &getInstance();

    // Settings.
    const AppConfigModel &config() const { return _config.get(); }
    // The observable holder of the settings, for views that follow them.
    Observable<AppConfigModel> &configState() { return _config; }
    bool initialized() const { return _initialized; }

    // Loads the settings file, fills in what it lacks from the defaults, repairs the TUN route
    // exclusions and saves when anything changed. A field that does not read (wrong type, a port
    // outside 1-65535) takes its default, is logged by name, and the original file is kept
    // beside the rewritten one as ".bad"; a file that is empty, larger than kMaxFileBytes or not
    // a JSON object is set aside whole and the defaults are saved. True also when already done;
    // false on an unexpected error.
    QCoro::Task<bool> initialize();
    // Sets the settings (observers are told) and saves them.
    QCoro::Task<bool> updateConfig(AppConfigModel config);
    // updateConfig with the given fields replaced and updatedAt now.
    QCoro::Task<bool> updatePartialConfig(PartialConfig changes);
    // Writes the current settings to the file; true on success.
    QCoro::Task<bool> saveConfig();
    // Sets the settings without telling observers, and saves them; true when the file was written.
    QCoro::Task<bool> updateConfigSilently(AppConfigModel config);

    // Shared state.
    void setSysConfig(SysConfigModel config);
    std::optional<SysConfigModel> getSysConfig() const { return sysConfig.get(); }
    void setLoginInfo(LoginModel login);
    std::optional<LoginModel> getLoginInfo() const { return loginInfo.get(); }
    void clearLoginInfo();
    // A sign-in result with a non-empty token is held.
    bool isLoggedIn() const;
    void setNodeList(QList<NodeModel> nodes);
    void clearNodeList();
    // Why the last node list of the service was refused; empty once a list was read or cleared.
    // The list held before stays.
    void setNodeListRefused(QString reason);
    QString nodeListRefusal() const { return _nodeListRefusal; }

    // Selects the node and remembers its id and name in the preferences; with updateUI false the
    // displayed name stays. False when the preferences failed (the selection is kept all the same).
    QCoro::Task<bool> setSelectedNode(NodeModel node, bool updateUI = true);
    // The selected node, else the remembered one found in the node list. With no node list, only
    // the remembered name is shown and nothing is returned.
    QCoro::Task<std::optional<NodeModel>> getSelectedNode();
    QString getSelectedNodeName() const { return selectedNodeName.get(); }
    QCoro::Task<bool> clearSelectedNode();

    Observable<std::optional<SysConfigModel>> sysConfig;
    Observable<std::optional<LoginModel>> loginInfo;
    Observable<QList<NodeModel>> nodeList;
    Observable<std::optional<NodeModel>> selectedNode;
    Observable<QString> selectedNodeName{kNoNodeSelected};

    // Drops the instance; the next getInstance() builds a fresh one.
    static void resetForTests();

private:
    AppConfigManager();
    AppConfigManager(const AppConfigManager &) = delete;
    AppConfigManager &operator=(const AppConfigManager &) = delete;

    static std::unique_ptr<AppConfigManager> &slot();

    // Settings from the file over the defaults; "dns" and "tun" merged one level deep.
    AppConfigModel mergeConfigs(const AppConfigModel &defaults, const AppConfigModel &loaded) const;
    static nlohmann::ordered_json mergeMap(const nlohmann::ordered_json &defaults, const nlohmann::ordered_json &loaded);
    // Reads the settings from a file that exists, keeping every field that reads.
    QCoro::Task<void> loadFile(QString path, FileRead file);
    // Takes the defaults for a file that cannot be used at all; they replace it once it is set
    // aside as "app_config.json.bad" (renamed, or copied when how says so).
    QCoro::Task<void> replaceUnusableFile(QString path, FileUtils::SetAside how);
    void checkTunConfig() const;
    QCoro::Task<void> repairRouteExcludeAddresses();
    bool writeConfigFile(const QString &successText, const QString &failureText, const QString &errorText);

    Observable<AppConfigModel> _config;
    bool _initialized = false;
    QString _nodeListRefusal;
};

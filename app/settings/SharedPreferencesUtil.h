#pragma once

#include "foundation/AppIdentity.h"

#include <QCoroTask>
#include <QHash>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>

// A value stored under a key has another type than the one asked for.
class PreferencesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The client's key-value preferences. Plain values live in one typed JSON file (owner-only,
// written atomically), so an int stays an int and a bool a bool across restarts. The secrets
// ("token", "user_password", "admin_password") go to the system keychain instead and never touch
// the file; when no keychain answers they are kept for this run only, with one warning in the log.
// Every operation but init() obtains the store first; reads of a key written with another type
// throw PreferencesError.
class SharedPreferencesUtil {
public:
    inline static const QString kToken = QStringLiteral("token");
    inline static const QString kUserEmail = QStringLiteral("user_email");
    inline static const QString kUserPassword = QStringLiteral("user_password");
    inline static const QString kEmail = QStringLiteral("email");
    inline static const QString kRememberMe = QStringLiteral("remember_me");
    inline static const QString kCurrentApiUrlIndex = QStringLiteral("current_api_url_index");
    inline static const QString kSelectedNode = QStringLiteral("selected_node");
    inline static const QString kSelectedNodeName = QStringLiteral("selected_node_name");
    inline static const QString kAdminPassword = QStringLiteral("admin_password");

    // The largest preferences file that is read; a larger one is set aside unread. The file
    // holds a handful of short values (an e-mail, a node's id and name, an index, a switch) and
    // is under 1 KB; the bound is a thousand times that, the same as the settings file's, and
    // is read and decoded in a few tens of milliseconds, where a 200 MiB file stalled the start
    // for over a second and left a 200 MiB copy beside it.
    static constexpr qint64 kMaxFileBytes = 1024 * 1024;

    // The keychain service the secrets are filed under: the application identifier.
    inline static const QString kKeychainService = kAppIdentifier;

    static SharedPreferencesUtil &instance();

    // Reads the preferences file once per run; later calls do nothing.
    QCoro::Task<void> init();

    // What a read makes of a value stored with another type. The start-up reads it as absent
    // (with a warning): one damaged value must not keep the client from starting for good.
    enum class OnWrongType { raise, readAsAbsent };

    QCoro::Task<std::optional<QString>> getString(QString key, OnWrongType onWrongType = OnWrongType::raise);
    QCoro::Task<bool> setString(QString key, QString value);
    QCoro::Task<std::optional<std::int64_t>> getInt(QString key, OnWrongType onWrongType = OnWrongType::raise);
    QCoro::Task<bool> setInt(QString key, std::int64_t value);
    QCoro::Task<std::optional<bool>> getBool(QString key, OnWrongType onWrongType = OnWrongType::raise);
    QCoro::Task<bool> setBool(QString key, bool value);
    // Removing a key that holds nothing succeeds. Removing a secret fails when the keychain was
    // asked and did not answer (the run forgets the secret all the same).
    QCoro::Task<bool> remove(QString key);
    QCoro::Task<bool> containsKey(QString key);

    static bool isSecretKey(const QString &key);
    // The preferences file: "shared_preferences.json" in the platform's configuration directory
    // for the application identifier.
    QString filePath() const { return _filePath; }
    // Whether secrets are kept for this run only because no keychain answered.
    bool sessionOnly() const { return _sessionOnly; }

    // Test seams: a fresh, not yet obtained store on filePath whose secrets go to the keychain
    // under keychainService, or are kept for the session only when keychainService is empty.
    void resetForTests(const QString &filePath, const QString &keychainService = {});

private:
    SharedPreferencesUtil();
    SharedPreferencesUtil(const SharedPreferencesUtil &) = delete;
    SharedPreferencesUtil &operator=(const SharedPreferencesUtil &) = delete;

    void load();
    bool save();
    enum class ValueType { text, integer, boolean };
    static bool fits(const nlohmann::ordered_json &value, ValueType type);
    static QString typeName(ValueType type);
    // Secrets are text; asking for another type under their keys is an error.
    static void refuseSecretKey(const QString &key);
    // The plain value under key, nullptr when absent; throws PreferencesError when a secret key is
    // asked for anything but text, or when the value has another type and onWrongType says raise.
    const nlohmann::ordered_json *typedValue(const QString &key, ValueType type, OnWrongType onWrongType);
    // Replaces a plain value (of type) whatever type the old one had, and saves.
    bool storePlain(const QString &key, nlohmann::ordered_json value, ValueType type);
    QCoro::Task<std::optional<QString>> readSecret(QString key);
    QCoro::Task<bool> writeSecret(QString key, QString value);
    QCoro::Task<bool> removeSecret(QString key);
    void fallBackToSession(const QString &reason);

    QString _filePath;
    QString _keychainService;
    bool _loaded = false;
    bool _sessionOnly = false;
    nlohmann::ordered_json _values = nlohmann::ordered_json::object();
    QHash<QString, QString> _sessionSecrets;
};

#include "settings/SharedPreferencesUtil.h"

#include "foundation/AppLogger.h"
#include "foundation/FileUtils.h"
#include "models/BoundedJson.h"

#include <QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <qt6keychain/keychain.h>

#include <memory>

namespace {

QString defaultFilePath() {
    const QString configHome = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(configHome).filePath(SharedPreferencesUtil::kKeychainService + QStringLiteral("/shared_preferences.json"));
}

struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

template<typename Job>
std::unique_ptr<Job, DeleteLater> makeJob(const QString &service, const QString &key) {
    std::unique_ptr<Job, DeleteLater> job(new Job(service));
    job->setAutoDelete(false);
    job->setKey(key);
    return job;
}

// A keychain that answers but holds nothing under the key is not a failure of the keychain.
bool keychainAnswered(QKeychain::Error error) {
    return error == QKeychain::NoError || error == QKeychain::EntryNotFound;
}

} // namespace

SharedPreferencesUtil &SharedPreferencesUtil::instance() {
    static SharedPreferencesUtil preferences;
    return preferences;
}

SharedPreferencesUtil::SharedPreferencesUtil() : _filePath(defaultFilePath()), _keychainService(kKeychainService) {}

void SharedPreferencesUtil::resetForTests(const QString &filePath, const QString &keychainService) {
    _filePath = filePath;
    _keychainService = keychainService;
    _loaded = false;
    _sessionOnly = keychainService.isEmpty();
    _values = nlohmann::ordered_json::object();
    _sessionSecrets.clear();
}

bool SharedPreferencesUtil::isSecretKey(const QString &key) {
    return key == kToken || key == kUserPassword || key == kAdminPassword;
}

QCoro::Task<void> SharedPreferencesUtil::init() {
    load();
    co_return;
}

void SharedPreferencesUtil::load() {
    if (_loaded)
        return;
    _loaded = true;
    _values = nlohmann::ordered_json::object();

    auto &log = AppLogger::getInstance();
    const FileRead file = FileUtils::readBounded(_filePath, kMaxFileBytes);
    switch (file.status) {
    case FileRead::Status::missing:
        return;
    case FileRead::Status::failed:
        log.errorLog(QStringLiteral("读取偏好设置失败: ") + file.error, LogType::app);
        return;
    case FileRead::Status::tooLarge: {
        // Renamed, not copied: a copy of a file this large is the stall and the disk it costs twice.
        QString error;
        const QString copy = FileUtils::setAside(_filePath, FileUtils::SetAside::byRename, &error);
        log.errorLog(QStringLiteral("偏好设置文件过大(%1 字节，上限 %2 字节)，未读取").arg(file.size).arg(kMaxFileBytes) +
                         (copy.isEmpty() ? QString() : QStringLiteral("，已移到 ") + copy),
                     LogType::app, error);
        return;
    }
    case FileRead::Status::read:
        break;
    }
    try {
        auto values = decodeJson(std::string_view(file.bytes.constData(), std::size_t(file.bytes.size())));
        if (!values.is_object())
            throw std::runtime_error("not a JSON object");
        // Secrets belong in the keychain; whatever put one into the file, it is not read back.
        for (const QString &key : {kToken, kUserPassword, kAdminPassword})
            values.erase(key.toStdString());
        _values = std::move(values);
    } catch (const std::exception &error) {
        QString failure;
        const QString copy = FileUtils::setAside(_filePath, FileUtils::SetAside::byCopy, &failure);
        log.errorLog(copy.isEmpty() ? QStringLiteral("偏好设置文件无法解析，") + failure
                                    : QStringLiteral("偏好设置文件无法解析，已备份到 ") + copy,
                     LogType::app, QString::fromUtf8(error.what()));
    }
}

bool SharedPreferencesUtil::save() {
    const QString dir = QFileInfo(_filePath).absolutePath();
    if (!QDir(dir).exists()) {
        if (!QDir().mkpath(dir))
            return false;
        FileUtils::makePrivateDirectory(dir);
    }
    QString error;
    if (!FileUtils::writeBytesAtomically(_filePath, QByteArray::fromStdString(_values.dump()), &error)) {
        AppLogger::getInstance().errorLog(QStringLiteral("保存偏好设置失败"), LogType::app, error);
        return false;
    }
    return true;
}

void SharedPreferencesUtil::fallBackToSession(const QString &reason) {
    if (_sessionOnly)
        return;
    _sessionOnly = true;
    AppLogger::getInstance().warningLog(QStringLiteral("系统钥匙串不可用，令牌和密码仅在本次运行中保存"), LogType::app,
                                        reason);
}

QCoro::Task<std::optional<QString>> SharedPreferencesUtil::readSecret(QString key) {
    if (!_sessionOnly) {
        auto job = makeJob<QKeychain::ReadPasswordJob>(_keychainService, key);
        job->start();
        co_await qCoro(job.get(), &QKeychain::Job::finished);
        if (job->error() == QKeychain::NoError)
            co_return job->textData();
        if (job->error() == QKeychain::EntryNotFound)
            co_return std::nullopt;
        fallBackToSession(job->errorString());
    }
    const auto it = _sessionSecrets.constFind(key);
    co_return it == _sessionSecrets.cend() ? std::nullopt : std::optional<QString>(*it);
}

QCoro::Task<bool> SharedPreferencesUtil::writeSecret(QString key, QString value) {
    if (!_sessionOnly) {
        auto job = makeJob<QKeychain::WritePasswordJob>(_keychainService, key);
        job->setTextData(value);
        job->start();
        co_await qCoro(job.get(), &QKeychain::Job::finished);
        if (job->error() == QKeychain::NoError)
            co_return true;
        fallBackToSession(job->errorString());
    }
    _sessionSecrets.insert(key, value);
    co_return true;
}

QCoro::Task<bool> SharedPreferencesUtil::removeSecret(QString key) {
    if (!_sessionOnly) {
        auto job = makeJob<QKeychain::DeletePasswordJob>(_keychainService, key);
        job->start();
        co_await qCoro(job.get(), &QKeychain::Job::finished);
        if (keychainAnswered(job->error()))
            co_return true;
        fallBackToSession(job->errorString());
        // The keychain may still hold the secret and hand it back at the next start: this run
        // forgets it, but the removal is not reported as done.
        _sessionSecrets.remove(key);
        co_return false;
    }
    _sessionSecrets.remove(key);
    co_return true;
}

const nlohmann::ordered_json *SharedPreferencesUtil::typedValue(const QString &key, ValueType type,
                                                                OnWrongType onWrongType) {
    load();
    if (type != ValueType::text)
        refuseSecretKey(key);
    const auto it = _values.find(key.toStdString());
    if (it == _values.end())
        return nullptr;
    if (!fits(*it, type)) {
        const QString problem = QStringLiteral("偏好设置 ") + key + QStringLiteral(" 不是") + typeName(type);
        if (onWrongType == OnWrongType::raise)
            throw PreferencesError(problem.toStdString());
        AppLogger::getInstance().warning(problem + QStringLiteral("，按未设置处理"));
        return nullptr;
    }
    return &*it;
}

void SharedPreferencesUtil::refuseSecretKey(const QString &key) {
    if (isSecretKey(key))
        throw PreferencesError(("偏好设置 " + key + " 只保存文本").toStdString());
}

bool SharedPreferencesUtil::fits(const nlohmann::ordered_json &value, ValueType type) {
    switch (type) {
    case ValueType::text: return value.is_string();
    case ValueType::integer:
        return value.is_number_integer() &&
               !(value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX));
    case ValueType::boolean: return value.is_boolean();
    }
    return false;
}

QString SharedPreferencesUtil::typeName(ValueType type) {
    switch (type) {
    case ValueType::text: return QStringLiteral("文本");
    case ValueType::integer: return QStringLiteral("整数");
    case ValueType::boolean: return QStringLiteral("布尔值");
    }
    return {};
}

bool SharedPreferencesUtil::storePlain(const QString &key, nlohmann::ordered_json value, ValueType type) {
    load();
    if (type != ValueType::text)
        refuseSecretKey(key);
    _values[key.toStdString()] = std::move(value);
    return save();
}

QCoro::Task<std::optional<QString>> SharedPreferencesUtil::getString(QString key, OnWrongType onWrongType) {
    load();
    if (isSecretKey(key))
        co_return co_await readSecret(key);
    const auto *value = typedValue(key, ValueType::text, onWrongType);
    co_return value ? std::optional<QString>(QString::fromStdString(value->get<std::string>())) : std::nullopt;
}

QCoro::Task<bool> SharedPreferencesUtil::setString(QString key, QString value) {
    load();
    if (isSecretKey(key))
        co_return co_await writeSecret(key, value);
    _values[key.toStdString()] = value.toStdString();
    co_return save();
}

QCoro::Task<std::optional<std::int64_t>> SharedPreferencesUtil::getInt(QString key, OnWrongType onWrongType) {
    const auto *value = typedValue(key, ValueType::integer, onWrongType);
    co_return value ? std::optional<std::int64_t>(value->get<std::int64_t>()) : std::nullopt;
}

QCoro::Task<bool> SharedPreferencesUtil::setInt(QString key, std::int64_t value) {
    co_return storePlain(key, value, ValueType::integer);
}

QCoro::Task<std::optional<bool>> SharedPreferencesUtil::getBool(QString key, OnWrongType onWrongType) {
    const auto *value = typedValue(key, ValueType::boolean, onWrongType);
    co_return value ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

QCoro::Task<bool> SharedPreferencesUtil::setBool(QString key, bool value) {
    co_return storePlain(key, value, ValueType::boolean);
}

QCoro::Task<bool> SharedPreferencesUtil::remove(QString key) {
    load();
    if (isSecretKey(key))
        co_return co_await removeSecret(key);
    if (_values.erase(key.toStdString()) == 0)
        co_return true;
    co_return save();
}

QCoro::Task<bool> SharedPreferencesUtil::containsKey(QString key) {
    load();
    if (isSecretKey(key)) {
        // Stored before it is used: GCC 12 miscompiles awaited results used inside a larger expression.
        const std::optional<QString> secret = co_await readSecret(key);
        co_return secret.has_value();
    }
    co_return _values.contains(key.toStdString());
}

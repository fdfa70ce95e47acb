#include "engine/config/ConfigGenerator.h"

#include "foundation/AppLogger.h"
#include "foundation/ErrorText.h"
#include "foundation/FileUtils.h"
#include "foundation/PathManager.h"

#include <QDir>

#include <yaml-cpp/yaml.h>

#include <stdexcept>

namespace {

void emitValue(YAML::Emitter &out, const clash::Json &value) {
    using Type = clash::Json::value_t;
    switch (value.type()) {
    case Type::object:
        if (value.empty()) {
            out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
            return;
        }
        out << YAML::BeginMap;
        for (const auto &[key, item] : value.items()) {
            out << YAML::Key << key << YAML::Value;
            emitValue(out, item);
        }
        out << YAML::EndMap;
        return;
    case Type::array:
        if (value.empty()) {
            out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
            return;
        }
        out << YAML::BeginSeq;
        for (const clash::Json &item : value)
            emitValue(out, item);
        out << YAML::EndSeq;
        return;
    case Type::string:
        out << value.get_ref<const std::string &>();
        return;
    case Type::boolean:
        out << value.get<bool>();
        return;
    case Type::number_integer:
        out << value.get<std::int64_t>();
        return;
    case Type::number_unsigned:
        out << value.get<std::uint64_t>();
        return;
    case Type::number_float:
        out << value.get<double>();
        return;
    case Type::null:
        out << YAML::Null;
        return;
    case Type::binary:
    case Type::discarded:
        break;
    }
    throw std::runtime_error("配置中含有无法写成YAML的值");
}

} // namespace

ConfigGenerator &ConfigGenerator::getInstance() {
    static ConfigGenerator instance;
    return instance;
}

std::string ConfigGenerator::toYaml(const clash::Json &config) {
    YAML::Emitter out;
    // Node names and passwords come from the service: quoting every string keeps a name such as
    // "true", "123" or "- x: #y" the text it is, whatever YAML would make of it plain.
    out.SetStringFormat(YAML::DoubleQuoted);
    emitValue(out, config);
    if (!out.good())
        throw std::runtime_error(out.GetLastError());
    std::string text(out.c_str(), out.size());
    text += '\n';
    return text;
}

QString ConfigGenerator::profileDirectory() const {
    AppLogger &log = AppLogger::getInstance();
    PathManager &paths = PathManager::getInstance();
    QString directory = paths.mihomoConfigPath();
    if (paths.basePath().isEmpty() || !QDir::isAbsolutePath(directory)) {
        log.warning(QStringLiteral("PathManager未正确初始化，configPath为: ") + directory);
        try {
            directory = QDir(paths.applicationSupportPath()).filePath(QStringLiteral("configs"));
            log.info(QStringLiteral("使用应用支持目录作为配置路径: ") + directory);
        } catch (const std::exception &error) {
            log.error(QStringLiteral("获取应用支持目录失败"), errorText(error));
            directory = QDir(QDir::currentPath()).filePath(QStringLiteral("configs"));
            log.warning(QStringLiteral("使用当前目录作为基础路径: ") + directory);
        }
    }
    if (!QDir::isAbsolutePath(directory)) {
        directory = QDir(QDir::currentPath()).filePath(directory);
        log.info(QStringLiteral("转换为绝对路径: ") + directory);
    }
    return directory;
}

QCoro::Task<QString> ConfigGenerator::generateConfig(clash::ClashConfig config, QString fileName) {
    AppLogger &log = AppLogger::getInstance();
    try {
        const QString directory = profileDirectory();
        if (!QDir(directory).exists()) {
            if (!QDir().mkpath(directory) || !FileUtils::makePrivateDirectory(directory))
                throw std::runtime_error(("无法创建目录: " + directory).toStdString());
            log.info(QStringLiteral("创建配置目录: ") + directory);
        }
        const QString path = QDir(directory).filePath(fileName);

        std::string yaml;
        try {
            yaml = toYaml(std::move(config).toJson());
        } catch (const std::exception &error) {
            log.error(QStringLiteral("将配置对象转换为YAML字符串失败"), errorText(error));
            throw;
        }

        QString writeError;
        if (!FileUtils::writeBytesAtomically(path, QByteArray::fromStdString(yaml), &writeError))
            throw std::runtime_error(("无法写入 " + path + ": " + writeError).toStdString());
        log.info(QStringLiteral("生成配置文件成功: ") + path);
        co_return path;
    } catch (const std::exception &error) {
        log.error(QStringLiteral("生成配置文件失败"), errorText(error));
        throw;
    }
}

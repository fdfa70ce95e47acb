#include "engine/config/ConfigGenerator.h"

#include "foundation/AppLogger.h"
#include "foundation/ErrorText.h"
#include "foundation/FileUtils.h"
#include "foundation/PathManager.h"

#include <QDir>

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace {

// Longest key text written as an implicit key "key: value"; YAML allows 1024 characters there,
// longer keys need the explicit form "? key".
constexpr std::size_t kLongestImplicitKey = 1024;

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the UTF-8 character at text[at], advancing at past it; a malformed sequence reads as
// U+FFFD, as the JSON sent to the core writes it.
char32_t nextCodePoint(std::string_view text, std::size_t &at) {
    const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte(at);
    ++at;
    if (lead < 0x80)
        return lead;
    int length = 0;
    char32_t codePoint = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 1, codePoint = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 2, codePoint = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 3, codePoint = lead & 0x07, smallest = 0x10000;
    } else {
        return kReplacementCharacter;
    }
    for (int i = 0; i < length; ++i) {
        if (at >= text.size() || (byte(at) & 0xC0) != 0x80)
            return kReplacementCharacter;
        codePoint = (codePoint << 6) | (byte(at) & 0x3F);
        ++at;
    }
    if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return kReplacementCharacter;
    return codePoint;
}

// Whether a character is written as an escape: everything outside YAML's printable set (the
// controls, U+FFFE and U+FFFF), the characters that YAML 1.1 readers take as line breaks and fold
// (U+0085, U+2028, U+2029), the byte order mark, and the C1 block and the non-breaking space
// (invisible on the page). The other noncharacters (U+FDD0-U+FDEF, the last two of each higher
// plane) are printable to YAML, readers take them as they are, and so they stay as the core gets
// them in its JSON.
bool needsEscape(char32_t codePoint) {
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0xA0) || codePoint == 0x2028 ||
           codePoint == 0x2029 || codePoint == 0xFEFF || codePoint == 0xFFFE || codePoint == 0xFFFF;
}

void appendUtf8(std::string &out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// A double-quoted scalar: every text reads back as itself, whatever YAML would make of it plain
// ("true", "123", "- x: #y"), and only in characters that every YAML reader takes as they are;
// Chinese names and emoji stay readable.
std::string doubleQuoted(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t at = 0; at < text.size();) {
        const char32_t codePoint = nextCodePoint(text, at);
        switch (codePoint) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        default: break;
        }
        if (!needsEscape(codePoint)) {
            appendUtf8(out, codePoint);
            continue;
        }
        char escape[12];
        if (codePoint <= 0xFF)
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(codePoint));
        else if (codePoint <= 0xFFFF)
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(codePoint));
        else
            std::snprintf(escape, sizeof escape, "\\U%08x", static_cast<unsigned>(codePoint));
        out += escape;
    }
    out += '"';
    return out;
}

bool isBlock(const clash::Json &value) {
    return (value.is_object() || value.is_array()) && !value.empty();
}

// A value that fits on its line: a scalar, or an empty list or map in flow style.
std::string inlineValue(const clash::Json &value) {
    using Type = clash::Json::value_t;
    switch (value.type()) {
    case Type::object: return "{}";
    case Type::array: return "[]";
    case Type::string: return doubleQuoted(value.get_ref<const std::string &>());
    case Type::boolean: return value.get<bool>() ? "true" : "false";
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float: return value.dump();
    case Type::null: return "~";
    case Type::binary:
    case Type::discarded: break;
    }
    throw std::runtime_error("配置中含有无法写成YAML的值");
}

void writeBlock(std::string &out, const clash::Json &value, std::size_t column, bool lineStarted);

// After "key:" or "?"/":" of an entry whose line starts at column: the value on the same line,
// or a nested block on the following lines, two spaces further in.
void writeEntryValue(std::string &out, const clash::Json &value, std::size_t column) {
    if (isBlock(value)) {
        out += '\n';
        writeBlock(out, value, column + 2, false);
    } else {
        out += ' ';
        out += inlineValue(value);
        out += '\n';
    }
}

// A non-empty map or list whose first line starts at column; lineStarted when that line
// already holds the "- " of the list item that the block is.
void writeBlock(std::string &out, const clash::Json &value, std::size_t column, bool lineStarted) {
    const std::string indent(column, ' ');
    bool first = true;
    if (value.is_object()) {
        for (const auto &[key, item] : value.items()) {
            if (!(first && lineStarted))
                out += indent;
            first = false;
            const std::string keyText = doubleQuoted(key);
            if (keyText.size() > kLongestImplicitKey) {
                out += "? " + keyText + '\n' + indent + ':';
            } else {
                out += keyText + ':';
            }
            writeEntryValue(out, item, column);
        }
        return;
    }
    for (const clash::Json &item : value) {
        if (!(first && lineStarted))
            out += indent;
        first = false;
        out += '-';
        if (item.is_object() && !item.empty()) {
            out += ' ';
            writeBlock(out, item, column + 2, true);
        } else {
            writeEntryValue(out, item, column);
        }
    }
}

} // namespace

ConfigGenerator &ConfigGenerator::getInstance() {
    static ConfigGenerator instance;
    return instance;
}

std::string ConfigGenerator::toYaml(const clash::Json &config) {
    // Written by hand rather than by a YAML library's emitter: the one at hand replaces the
    // noncharacters by U+FFFD and writes DEL and the line separators raw, so the profile would no
    // longer hold the names and passwords that the core is given.
    std::string text;
    if (isBlock(config)) {
        writeBlock(text, config, 0, false);
    } else {
        text = inlineValue(config);
        text += '\n';
    }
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
    const clash::Json tree = std::move(config).toJson();
    QString path = co_await writeProfile(tree, std::move(fileName));
    co_return path;
}

QCoro::Task<QString> ConfigGenerator::writeProfile(const clash::Json &config, QString fileName) {
    AppLogger &log = AppLogger::getInstance();
    try {
        const QString directory = profileDirectory();
        if (!QDir(directory).exists()) {
            if (!QDir().mkpath(directory) || !FileUtils::makePrivateDirectory(directory))
                throw std::runtime_error(("无法创建目录: " + directory).toStdString());
            log.info(QStringLiteral("创建配置目录: ") + directory);
        }
        const QString path = QDir(directory).filePath(fileName);

        QByteArray yaml;
        try {
            std::string text = toYaml(config);
            yaml = QByteArray::fromStdString(text);
        } catch (const std::exception &error) {
            log.error(QStringLiteral("将配置对象转换为YAML字符串失败"), errorText(error));
            throw;
        }

        QString writeError;
        if (!FileUtils::writeBytesAtomically(path, yaml, &writeError))
            throw std::runtime_error(("无法写入 " + path + ": " + writeError).toStdString());
        log.info(QStringLiteral("生成配置文件成功: ") + path);
        co_return path;
    } catch (const std::exception &error) {
        log.error(QStringLiteral("生成配置文件失败"), errorText(error));
        throw;
    }
}

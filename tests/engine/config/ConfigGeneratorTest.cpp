#include "engine/config/ConfigGenerator.h"
#include "foundation/PathManager.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/YamlToJson.h"

#include <QDir>
#include <QFileInfo>

#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace {

using clash::ClashConfig;
using clash::Json;

ClashConfig sampleConfig(const QString &name = QStringLiteral("香港 01")) {
    ClashConfig config;
    config.logLevel = QStringLiteral("info");
    config.mode = QStringLiteral("rule");
    config.mixedPort = 7890;
    config.tun.stack = QStringLiteral("system");
    config.proxies.push_back(Json{{"name", name.toStdString()}, {"type", "ss"}, {"password", "p: #w"}});
    config.proxyGroups.push_back({QStringLiteral("Proxy"), QStringLiteral("select"), {name, QStringLiteral("DIRECT")}});
    config.rules = QStringList{QStringLiteral("MATCH,Proxy")};
    return config;
}

// The failure text of a generation, or nothing when it succeeded.
QCoro::Task<std::optional<std::string>> failureOf(QCoro::Task<QString> generation) {
    try {
        co_await generation;
    } catch (const std::exception &error) {
        co_return std::string(error.what());
    }
    co_return std::nullopt;
}

class ConfigGeneratorTest : public TestEnvironment {
protected:
    QString generate(const ClashConfig &config, const QString &fileName = QStringLiteral("tarnel.yaml")) {
        return waitForTask(ConfigGenerator::getInstance().generateConfig(config, fileName));
    }
    bool logged(const QString &text) const {
        for (const QString &line : consoleLines())
            if (line.contains(text))
                return true;
        return false;
    }
};

TEST_F(ConfigGeneratorTest, WritesTheProfileIntoTheCoresProfilesDirectoryForItsOwnerOnly) {
    PathManager::getInstance().initialize();
    const ClashConfig config = sampleConfig();

    const QString path = generate(config);

    EXPECT_EQ(path, baseDir() + "/mihomo/profiles/tarnel.yaml");
    EXPECT_EQ(unixMode(path), 0600);
    EXPECT_EQ(yamlToJson(readText(path).toStdString()).dump(), config.toJson().dump());
    EXPECT_TRUE(logged(QStringLiteral("生成配置文件成功: ") + path));
}

TEST_F(ConfigGeneratorTest, CreatesAMissingProfilesDirectoryWithItsParents) {
    PathManager::getInstance().initialize();
    ASSERT_TRUE(QDir(baseDir() + "/mihomo").removeRecursively());

    const QString path = generate(sampleConfig());

    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(unixMode(baseDir() + "/mihomo/profiles"), 0700);
    EXPECT_TRUE(logged(QStringLiteral("创建配置目录: ") + baseDir() + "/mihomo/profiles"));
}

TEST_F(ConfigGeneratorTest, BeforeThePathsAreInitialisedTheProfileGoesToConfigsOfTheSupportDirectory) {
    const QString path = generate(sampleConfig());

    EXPECT_EQ(path, baseDir() + "/configs/tarnel.yaml");
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_TRUE(logged(QStringLiteral("[WARNING] [APP] PathManager未正确初始化，configPath为: mihomo/profiles")));
    EXPECT_TRUE(logged(QStringLiteral("使用应用支持目录作为配置路径: ") + baseDir() + "/configs"));
}

TEST_F(ConfigGeneratorTest, EachWriteReplacesTheWholeFile) {
    PathManager::getInstance().initialize();
    ClashConfig longer = sampleConfig();
    for (int i = 0; i < 50; ++i)
        longer.proxies.push_back(Json{{"name", "n" + std::to_string(i)}});
    generate(longer);

    const ClashConfig shorter = sampleConfig(QStringLiteral("only"));
    const QString path = generate(shorter);

    EXPECT_EQ(yamlToJson(readText(path).toStdString()).dump(), shorter.toJson().dump());
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("tarnel.yaml")});
}

TEST_F(ConfigGeneratorTest, AFileThatCannotBeWrittenIsLoggedAndRaised) {
    PathManager::getInstance().initialize();
    // A directory where the profile should be: no file can replace it.
    ASSERT_TRUE(QDir().mkpath(baseDir() + "/mihomo/profiles/tarnel.yaml"));

    const auto failure = waitForTask(failureOf(ConfigGenerator::getInstance().generateConfig(
        sampleConfig(), QStringLiteral("tarnel.yaml"))));

    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(logged(QStringLiteral("[ERROR] [APP] 生成配置文件失败 - ")));
    EXPECT_FALSE(logged(QStringLiteral("生成配置文件成功")));
}

TEST(ConfigGeneratorYamlTest, EmptyListsAndMapsAreWrittenInFlowStyleAndStringsQuoted) {
    const Json config = Json::parse(
        R"({"dns-hijack":[],"sniff":{},"enable":true,"port":7890,"stack":"system","list":["a",{"k":[]}]})");
    EXPECT_EQ(ConfigGenerator::toYaml(config), "\"dns-hijack\": []\n"
                                               "\"sniff\": {}\n"
                                               "\"enable\": true\n"
                                               "\"port\": 7890\n"
                                               "\"stack\": \"system\"\n"
                                               "\"list\":\n"
                                               "  - \"a\"\n"
                                               "  - \"k\": []\n");
}

// The code points written raw that a strict YAML reader refuses (outside YAML's printable set) or
// folds into a space (the line breaks of YAML 1.1: U+0085, U+2028, U+2029), and the byte order
// mark, which has no place inside a document; as "U+XXXX" texts.
std::vector<std::string> rawCharactersReadersRefuseOrFold(const std::string &yaml) {
    std::vector<std::string> found;
    const QString text = QString::fromStdString(yaml);
    for (const uint codePoint : text.toUcs4()) {
        const bool printable = codePoint == 0x0A || (codePoint >= 0x20 && codePoint <= 0x7E) ||
                               (codePoint >= 0xA0 && codePoint <= 0xD7FF) || (codePoint >= 0xE000 && codePoint <= 0xFFFD) ||
                               (codePoint >= 0x10000 && codePoint <= 0x10FFFF);
        if (!printable || codePoint == 0x2028 || codePoint == 0x2029 || codePoint == 0xFEFF)
            found.push_back(QStringLiteral("U+%1").arg(codePoint, 4, 16, QLatin1Char('0')).toUpper().toStdString());
    }
    return found;
}

class HostileTextTest : public ::testing::TestWithParam<std::string> {};

TEST_P(HostileTextTest, ReadsBackAsTheSameTextWrittenOnlyInCharactersEveryReaderTakes) {
    Json config = Json::object();
    config["proxies"] = Json::array({Json{{"name", GetParam()}, {"password", GetParam()}, {"port", 1}}});
    config["rules"] = Json::array({GetParam()});
    config["policy"] = Json{{GetParam(), Json::array({GetParam()})}};

    const std::string yaml = ConfigGenerator::toYaml(config);

    EXPECT_EQ(yamlToJson(yaml).dump(), config.dump()) << yaml;
    EXPECT_EQ(rawCharactersReadersRefuseOrFold(yaml), std::vector<std::string>{}) << yaml;
}

INSTANTIATE_TEST_SUITE_P(
    ServiceTexts, HostileTextTest,
    ::testing::Values("a: b", "x #y", "#start", "line\nbreak", "cr\rlf", "tab\there", "quote\"s", "'single'",
                      "back\\slash", "-lead", "- item", "*star", "&anchor", "!tag", "%directive", "@at", "`tick",
                      "{brace}", "[bracket]", ", comma", "? question", "|pipe", ">fold", "true", "False", "yes", "off",
                      "123", "-7", "1e3", "0x1F", "0o17", ".inf", "null", "~", "", " padded ", "trailing ",
                      "中文节点 🚀", "---", "...", std::string("nul\0byte", 8), "\x01\x1b control",
                      // DEL, C1 controls, the line and paragraph separators, the byte order mark and
                      // the noncharacters, which an emitter may drop, fold or write raw where a
                      // reader refuses them.
                      "del\x7f", "nel\u0085", "c1\u0080\u009f", "nbsp\u00a0", "line\u2028sep", "para\u2029sep",
                      "bom\ufeff", "\ufdd0\ufdef", "\ufffe\uffff", "\U0001fffe\U0010ffff", "\ufffd\ue000"));

// Noncharacters inside YAML's printable set are text like any other: written as they are, as the
// JSON that the core is given holds them; the two outside it are escaped.
TEST(ConfigGeneratorYamlTest, NoncharactersAreWrittenAsTheyAreUnlessOutsideThePrintableSet) {
    const Json config = {{"name", "\ufdd0\ufdef \U0001fffe\U0010ffff \ufffe\uffff"}};
    EXPECT_EQ(ConfigGenerator::toYaml(config),
              "\"name\": \"\ufdd0\ufdef \U0001fffe\U0010ffff \\ufffe\\uffff\"\n");
}

TEST(ConfigGeneratorYamlTest, NodeNamesInChineseAndEmojiStayReadableInTheProfile) {
    const Json config = {{"name", "香港 01 🚀"}, {"names", Json::array({"日本 东京"})}};
    EXPECT_EQ(ConfigGenerator::toYaml(config), "\"name\": \"香港 01 🚀\"\n"
                                               "\"names\":\n"
                                               "  - \"日本 东京\"\n");
}

TEST(ConfigGeneratorYamlTest, EveryNestingKeepsItsShape) {
    const Json config = Json::parse(R"({"a":[[1,[2,3],[]],{"x":{"y":[{"z":{}}]},"w":[4]},[{"q":1}],null,true,-5,)"
                                    R"(18446744073709551615],"b":{"c":{"d":[]}},"":"empty key","k":null})");
    EXPECT_EQ(ConfigGenerator::toYaml(config), "\"a\":\n"
                                               "  -\n"
                                               "    - 1\n"
                                               "    -\n"
                                               "      - 2\n"
                                               "      - 3\n"
                                               "    - []\n"
                                               "  - \"x\":\n"
                                               "      \"y\":\n"
                                               "        - \"z\": {}\n"
                                               "    \"w\":\n"
                                               "      - 4\n"
                                               "  -\n"
                                               "    - \"q\": 1\n"
                                               "  - ~\n"
                                               "  - true\n"
                                               "  - -5\n"
                                               "  - 18446744073709551615\n"
                                               "\"b\":\n"
                                               "  \"c\":\n"
                                               "    \"d\": []\n"
                                               "\"\": \"empty key\"\n"
                                               "\"k\": ~\n");
    EXPECT_EQ(yamlToJson(ConfigGenerator::toYaml(config)).dump(), config.dump());
}

TEST(ConfigGeneratorYamlTest, AKeyTooLongForAnImplicitKeyIsWrittenAsAnExplicitOne) {
    const std::string key(1100, 'k');
    const Json config = {{key, {{"a", Json::array({1})}}}, {"b", key}, {"c", Json::array({Json{{key, 2}}})}};
    const std::string yaml = ConfigGenerator::toYaml(config);
    EXPECT_EQ(yamlToJson(yaml).dump(), config.dump()) << yaml;
}

} // namespace

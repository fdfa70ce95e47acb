#include "engine/config/ConfigGenerator.h"
#include "engine/config/NodeAdapter.h"
#include "foundation/PathManager.h"
#include "models/AppConfigModel.h"
#include "models/NodeModel.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/YamlToJson.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <qcoro/qcorotask.h>

namespace {

using clash::Json;

const QString kFixtures = QStringLiteral(RUVENA_SOURCE_DIR "/tests/fixtures/config/");
const QString kConfigGen = QStringLiteral(RUVENA_BINARY_DIR "/tools/config-gen/config-gen");
// The secret the expected files hold where the settings name none.
const QString kRunSecret = QStringLiteral("golden-run-secret");

struct Golden {
    const char *name;
    const char *warning; // a warning the generation must log, or nullptr for none
};

std::string fixtureBytes(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("missing fixture " + path.toStdString());
    return file.readAll().toStdString();
}

struct ProcessResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

ProcessResult runConfigGen(const QStringList &arguments) {
    QProcess process;
    process.start(kConfigGen, arguments);
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return {process.exitCode(), process.readAllStandardOutput().toStdString(),
            process.readAllStandardError().toStdString()};
}

class ConfigGoldenTest : public TestEnvironment, public ::testing::WithParamInterface<Golden> {
protected:
    QString file(const char *name) const { return kFixtures + GetParam().name + "/" + name; }
    std::optional<QString> selectedId() const {
        if (!QFile::exists(file("selected-id")))
            return std::nullopt;
        return QString::fromStdString(fixtureBytes(file("selected-id")));
    }
    QStringList configGenArguments(const char *format) const {
        QStringList arguments{QString::fromLatin1(format), file("nodes.json"), file("settings.json")};
        if (const auto id = selectedId())
            arguments << *id;
        return arguments;
    }
    clash::ClashConfig generate() {
        std::vector<NodeModel> nodes;
        for (const Json &node : Json::parse(fixtureBytes(file("nodes.json"))))
            nodes.push_back(NodeModel::fromJson(node));
        const AppConfigModel settings = AppConfigModel::fromJson(Json::parse(fixtureBytes(file("settings.json"))));
        NodeAdapter::getInstance().setRunSecret(kRunSecret);
        return NodeAdapter::getInstance().convertToClashConfig(nodes, settings, selectedId());
    }
    void expectWarningAsGiven() const {
        const QString warningPrefix = QStringLiteral("[WARNING] [APP] ");
        QStringList warnings;
        for (const QString &line : consoleLines())
            if (line.contains(warningPrefix))
                warnings << line.mid(line.indexOf(warningPrefix) + warningPrefix.size());
        if (GetParam().warning)
            EXPECT_EQ(warnings, QStringList{QString::fromUtf8(GetParam().warning)});
        else
            EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    }
};

TEST_P(ConfigGoldenTest, TheExpectedYamlReadsBackAsTheExpectedJson) {
    EXPECT_EQ(yamlToJson(fixtureBytes(file("expected.yaml"))).dump() + "\n", fixtureBytes(file("expected.json")));
}

TEST_P(ConfigGoldenTest, GenerationGivesTheExpectedJsonAndYamlByteForByte) {
    const Json config = generate().toJson();
    EXPECT_EQ(config.dump() + "\n", fixtureBytes(file("expected.json")));
    EXPECT_EQ(ConfigGenerator::toYaml(config), fixtureBytes(file("expected.yaml")));
    expectWarningAsGiven();
}

TEST_P(ConfigGoldenTest, TheWrittenProfileIsTheExpectedYaml) {
    PathManager::getInstance().initialize();
    const QString path =
        waitForTask(ConfigGenerator::getInstance().generateConfig(generate(), QStringLiteral("tarnel.yaml")));
    EXPECT_EQ(fixtureBytes(path), fixtureBytes(file("expected.yaml")));
}

TEST_P(ConfigGoldenTest, ConfigGenPrintsTheExpectedText) {
    for (const char *format : {"--json", "--yaml"}) {
        ProcessResult result = runConfigGen(configGenArguments(format));
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const std::string expected = fixtureBytes(file(std::string(format) == "--json" ? "expected.json" : "expected.yaml"));
        // Without a secret in the settings the tool's own run makes one up.
        const QRegularExpression randomSecret(QStringLiteral("\"secret\": ?\"([0-9a-f]{32})\""));
        const auto match = randomSecret.match(QString::fromStdString(result.out));
        if (match.hasMatch())
            result.out = QString::fromStdString(result.out).replace(match.captured(1), kRunSecret).toStdString();
        EXPECT_EQ(result.out, expected) << format;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ConfigGoldenTest,
                         ::testing::Values(Golden{"mixed-global", nullptr}, Golden{"hostile-duplicates", nullptr},
                                           Golden{"settings-missing", nullptr},
                                           Golden{"wrong-type", "配置项类型错误，已按未设置处理: tun.enable"}),
                         [](const auto &info) {
                             std::string name = info.param.name;
                             std::erase(name, '-');
                             return name;
                         });

struct BadInput {
    const char *label;
    const char *nodes;    // file contents, or nullptr for a file that does not exist
    const char *settings;
};

class ConfigGenInputTest : public TestEnvironment, public ::testing::WithParamInterface<BadInput> {};

TEST_P(ConfigGenInputTest, UnreadableInputEndsWithStatusTwoAndAReason) {
    const auto write = [this](const char *name, const char *text) {
        const QString path = rootDir() + "/" + name;
        if (text) {
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(text);
        }
        return path;
    };
    const ProcessResult result =
        runConfigGen({QStringLiteral("--yaml"), write("nodes.json", GetParam().nodes), write("settings.json", GetParam().settings)});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("config-gen: "), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ConfigGenInputTest,
    ::testing::Values(BadInput{"missingNodes", nullptr, "{}"}, BadInput{"missingSettings", "[]", nullptr},
                      BadInput{"nodesNotJson", "[{", "{}"}, BadInput{"nodesNotAList", R"({"id":1})", "{}"},
                      BadInput{"nodeOfTheWrongKind", R"([{"id":1,"port":"443"}])", "{}"},
                      BadInput{"settingsNotAMap", "[]", "[]"},
                      BadInput{"settingsOfTheWrongKind", "[]", R"({"mixed-port":"7890"})"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(ConfigGenUsageTest, WrongArgumentsEndWithStatusTwo) {
    for (const QStringList &arguments : {QStringList{}, QStringList{QStringLiteral("--toml"), "a", "b"},
                                         QStringList{QStringLiteral("--json"), "a"}}) {
        const ProcessResult result = runConfigGen(arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find("usage: config-gen"), std::string::npos);
    }
}

} // namespace

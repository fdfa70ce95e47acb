#include "foundation/AppLogger.h"
#include "foundation/LogExcerpt.h"
#include "foundation/PathManager.h"
#include "models/JsonReader.h"
#include "settings/AppConfigManager.h"
#include "settings/SharedPreferencesUtil.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using nlohmann::ordered_json;

template<typename T>
T wait(QCoro::Task<T> &&task) {
    return waitForTask(std::move(task));
}

AppConfigManager &manager() { return AppConfigManager::getInstance(); }

std::string withoutStamps(ordered_json json) {
    json.erase("created_at");
    json.erase("updated_at");
    return json.dump();
}

class AppConfigManagerTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        PathManager::getInstance().initialize();
    }
    QString configFile() const { return PathManager::getInstance().getConfigFilePath(); }
    void writeConfig(const QByteArray &text) const {
        QFile file(configFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    QString fileText() const { return readText(configFile()); }
    ordered_json fileJson() const { return ordered_json::parse(fileText().toStdString()); }
    int countLines(const QString &text) const {
        int count = 0;
        for (const QString &line : consoleLines())
            count += line.contains(text) ? 1 : 0;
        return count;
    }
    qsizetype indexOfLine(const QString &text) const {
        for (qsizetype i = 0; i < consoleLines().size(); ++i)
            if (consoleLines()[i].contains(text))
                return i;
        return -1;
    }
};

TEST_F(AppConfigManagerTest, AMissingFileGetsTheDefaultsSavedInOneLine) {
    ASSERT_TRUE(wait(manager().initialize()));
    EXPECT_TRUE(manager().initialized());
    EXPECT_GE(indexOfLine(QStringLiteral("配置文件不存在，使用默认配置")), 0);
    EXPECT_EQ(fileText().toStdString(), manager().config().toJson().dump());
    EXPECT_FALSE(fileText().contains(QLatin1Char('\n')));
    EXPECT_EQ(unixMode(configFile()), 0600);
    EXPECT_EQ(withoutStamps(fileJson()), withoutStamps(AppConfigModel::createDefault().toJson()));
    EXPECT_TRUE(wait(manager().initialize()));
}

TEST_F(AppConfigManagerTest, AFileTheClientWroteIsNotRewrittenAtStartUp) {
    ASSERT_TRUE(wait(manager().initialize()));
    const QString written = fileText();
    AppConfigManager::resetForTests();
    ASSERT_TRUE(wait(manager().initialize()));
    EXPECT_EQ(fileText(), written);
    EXPECT_EQ(indexOfLine(QStringLiteral("检测到配置文件缺少新字段")), -1);
    EXPECT_EQ(manager().config().createdAt, AppConfigModel::fromJson(fileJson()).createdAt);
}

struct MergeCase {
    const char *name;
    std::function<void(ordered_json &)> editFile;    // applied to a file the client wrote
    std::function<void(ordered_json &)> editExpected; // applied to the defaults
    bool resaved;
};

void PrintTo(const MergeCase &c, std::ostream *os) { *os << c.name; }

class AppConfigMergeTest : public AppConfigManagerTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(AppConfigMergeTest, TheFileIsMergedOverTheDefaultsAndSavedOnlyWhenItLackedSomething) {
    const MergeCase &c = GetParam();
    ordered_json file = AppConfigModel::createDefault().toJson();
    file["created_at"] = "2024-01-02T03:04:05.006000";
    c.editFile(file);
    writeConfig(QByteArray::fromStdString(file.dump()));

    ASSERT_TRUE(wait(manager().initialize()));
    ordered_json expected = AppConfigModel::createDefault().toJson();
    c.editExpected(expected);
    EXPECT_EQ(withoutStamps(manager().config().toJson()), withoutStamps(expected));
    EXPECT_EQ(fileText().toStdString() != file.dump(), c.resaved);
    EXPECT_EQ(indexOfLine(QStringLiteral("检测到配置文件缺少新字段，正在更新配置文件")) >= 0, c.resaved);
    if (c.resaved) {
        EXPECT_EQ(withoutStamps(fileJson()), withoutStamps(expected));
    }
    if (file.contains("created_at")) {
        EXPECT_EQ(manager().config().toJson()["created_at"], file["created_at"]);
    }
}

void nothing(ordered_json &) {}

INSTANTIATE_TEST_SUITE_P(
    Files, AppConfigMergeTest,
    ::testing::Values(
        MergeCase{"Unchanged", nothing, nothing, false},
        MergeCase{"ScalarsFromTheFile",
                  [](ordered_json &j) { j["mixed-port"] = 7890.0; j["allow-lan"] = true; },
                  [](ordered_json &j) { j["mixed-port"] = 7890; j["allow-lan"] = true; }, false},
        MergeCase{"MissingLogFilters", [](ordered_json &j) { j.erase("log_filters"); }, nothing, true},
        MergeCase{"LogFiltersReplacedWhole",
                  [](ordered_json &j) { j["log_filters"] = {{"core", true}}; },
                  [](ordered_json &j) { j["log_filters"] = {{"core", true}}; }, false},
        MergeCase{"TunWithOnlyEnable",
                  [](ordered_json &j) { j["tun"] = {{"enable", true}}; },
                  [](ordered_json &j) { j["tun"]["enable"] = true; }, true},
        MergeCase{"TunKeysInAnotherOrder",
                  [](ordered_json &j) {
                      ordered_json reordered = ordered_json::object();
                      reordered["device"] = "utun9";
                      for (const auto &[key, value] : j["tun"].items())
                          if (key != "device")
                              reordered[key] = value;
                      j["tun"] = reordered;
                  },
                  [](ordered_json &j) { j["tun"]["device"] = "utun9"; }, true},
        MergeCase{"ExtraDnsKeyAppendedInPlace",
                  [](ordered_json &j) { j["dns"]["fallback"] = {"1.1.1.1"}; j["dns"]["enable"] = false; },
                  [](ordered_json &j) { j["dns"]["fallback"] = {"1.1.1.1"}; j["dns"]["enable"] = false; }, false},
        MergeCase{"NestedListsReplacedWhole",
                  [](ordered_json &j) { j["dns"] = {{"nameserver", {"9.9.9.9"}}}; },
                  [](ordered_json &j) { j["dns"]["nameserver"] = {"9.9.9.9"}; }, true},
        MergeCase{"MissingCreatedAt", [](ordered_json &j) { j.erase("created_at"); }, nothing, true},
        MergeCase{"NullsCountAsMissing", [](ordered_json &j) { j["mode"] = nullptr; }, nothing, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AppConfigManagerTest, AShortRouteExclusionListIsRepairedAndSaved) {
    ordered_json file = AppConfigModel::createDefault().toJson();
    file["tun"]["inet4-route-exclude-address"] = {"1.0.0.0/8"};
    writeConfig(QByteArray::fromStdString(file.dump()));

    ASSERT_TRUE(wait(manager().initialize()));
    const ordered_json expected = {"1.0.0.0/8", "2.0.0.0/7"};
    EXPECT_EQ(manager().config().tun->at("inet4-route-exclude-address"), expected);
    EXPECT_EQ(fileJson()["tun"]["inet4-route-exclude-address"], expected);
    const auto lengthError = indexOfLine(QStringLiteral("期望2个值，实际1个"));
    const auto repairing = indexOfLine(QStringLiteral("检测到inet4-route-exclude-address字段不完整，正在修复..."));
    ASSERT_GE(lengthError, 0);
    EXPECT_LT(lengthError, repairing);
    EXPECT_GE(indexOfLine(QStringLiteral("inet4-route-exclude-address字段已修复")), repairing);
}

TEST_F(AppConfigManagerTest, ARouteExclusionThatIsNoListIsLeftAlone) {
    ordered_json file = AppConfigModel::createDefault().toJson();
    file["tun"]["inet4-route-exclude-address"] = "1.0.0.0/8";
    writeConfig(QByteArray::fromStdString(file.dump()));

    ASSERT_TRUE(wait(manager().initialize()));
    EXPECT_EQ(manager().config().tun->at("inet4-route-exclude-address"), "1.0.0.0/8");
    EXPECT_EQ(indexOfLine(QStringLiteral("正在修复")), -1);
}

using namespace std::string_literals;

const char *const kUnusableFileNames[] = {"Truncated", "List", "Null", "Text", "NestedTooDeep", "TextAfterNul", "Empty"};

class AppConfigUnusableFileTest : public AppConfigManagerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(AppConfigUnusableFileTest, IsKeptAsBadBeforeTheDefaultsAreSaved) {
    QFile older(configFile() + ".bad");
    ASSERT_TRUE(older.open(QIODevice::WriteOnly));
    older.write("an older copy");
    older.close();
    writeConfig(QByteArray::fromStdString(GetParam()));

    ASSERT_TRUE(wait(manager().initialize()));
    EXPECT_GE(indexOfLine(QStringLiteral("解析配置文件失败，使用默认配置")), 0);
    EXPECT_EQ(indexOfLine(QStringLiteral("配置文件不存在")), -1);
    EXPECT_GE(indexOfLine(QStringLiteral("app_config.json.bad")), 0);
    ASSERT_TRUE(QFile::exists(configFile() + ".bad"));
    EXPECT_EQ(readText(configFile() + ".bad"), QString::fromStdString(GetParam()));
    EXPECT_EQ(unixMode(configFile() + ".bad"), 0600);
    EXPECT_EQ(withoutStamps(manager().config().toJson()), withoutStamps(AppConfigModel::createDefault().toJson()));
    EXPECT_EQ(fileText().toStdString(), manager().config().toJson().dump());
}

INSTANTIATE_TEST_SUITE_P(Files, AppConfigUnusableFileTest,
                         ::testing::Values("{\"port\": 10088,", "[1, 2]", "null", "\"text\"",
                                           // Nested deeper than any settings file: read whole, its
                                           // copy into the settings overflowed the stack.
                                           "{\"dns\":{\"nameserver\":" + std::string(20000, '[') + std::string(20000, ']') + "}}",
                                           "{\"port\":10088}\0\"}"s,
                                           // The client never leaves the file empty: something else
                                           // emptied it, and what it held is lost.
                                           ""s),
                         [](const auto &info) { return std::string(kUnusableFileNames[info.index]); });

TEST_F(AppConfigManagerTest, TheEmptyFileIsNamedAsSuchInTheLog) {
    writeConfig("");
    ASSERT_TRUE(wait(manager().initialize()));
    const auto line = indexOfLine(QStringLiteral("解析配置文件失败，使用默认配置"));
    ASSERT_GE(line, 0);
    EXPECT_TRUE(consoleLines()[line].contains(QStringLiteral("配置文件为空"))) << consoleLines()[line].toStdString();
}

// A user's settings with something other than the default in every field.
ordered_json usersSettings() {
    ordered_json file = AppConfigModel::createDefault().toJson();
    file["port"] = 7001;
    file["socks-port"] = 7002;
    file["mixed-port"] = 7003;
    file["redir-port"] = 7004;
    file["tproxy-port"] = 7005;
    file["allow-lan"] = true;
    file["bind-address"] = "192.168.1.2";
    file["mode"] = "Global";
    file["log-level"] = "debug";
    file["ipv6"] = true;
    file["external-controller"] = "127.0.0.1:7006";
    file["secret"] = "s3cret";
    file["dns"]["listen"] = "0.0.0.0:7007";
    file["tun"]["device"] = "utun7";
    file["rules"] = {"DOMAIN,a.example,DIRECT", "MATCH,Proxy"};
    file["hosts"] = {{"a.example", "10.0.0.1"}, {"b.example", "10.0.0.2"}};
    file["created_at"] = "2024-01-02T03:04:05.006000";
    file["selected_proxies"] = {{"Proxy", "节点 1"}};
    file["log_filters"] = {{"app", true}, {"http", false}, {"core", true}};
    file["min_log_level"] = "warning";
    // Keys in the order the client writes them.
    return AppConfigModel::fromJson(file).toJson();
}

struct BadFieldCase {
    const char *name;
    std::function<void(ordered_json &)> damage;   // one field of the user's file made wrong
    std::function<void(ordered_json &)> expected; // what the user's settings become
    const char *logged;                           // the field the log names
};

void PrintTo(const BadFieldCase &c, std::ostream *os) { *os << c.name; }

class AppConfigBadFieldTest : public AppConfigManagerTest, public ::testing::WithParamInterface<BadFieldCase> {};

TEST_P(AppConfigBadFieldTest, CostsOnlyThatFieldAndTheOriginalIsKeptAsBad) {
    VirtualClock clock;
    VirtualClock::Scope scope(clock);
    const BadFieldCase &c = GetParam();
    ordered_json file = usersSettings();
    c.damage(file);
    const std::string original = file.dump();
    writeConfig(QByteArray::fromStdString(original));

    ASSERT_TRUE(wait(manager().initialize()));
    ordered_json expected = usersSettings();
    c.expected(expected);
    expected["updated_at"] = JsonReader::dateTimeText(clock.now()).toStdString();
    EXPECT_EQ(manager().config().toJson().dump(), expected.dump());
    EXPECT_EQ(fileText().toStdString(), expected.dump());
    EXPECT_EQ(readText(configFile() + ".bad").toStdString(), original);
    EXPECT_EQ(unixMode(configFile() + ".bad"), 0600);

    const QString named = QStringLiteral("配置项无法读取，已使用默认值: ") + QString::fromUtf8(c.logged) + QStringLiteral(" - ");
    EXPECT_EQ(countLines(named), 1) << c.logged;
    EXPECT_EQ(countLines(QStringLiteral("配置项无法读取")), 1);
    EXPECT_GE(indexOfLine(QStringLiteral("已将含无效字段的配置文件备份到: ")), 0);
    EXPECT_EQ(indexOfLine(QStringLiteral("解析配置文件失败")), -1);

    // The next start reads the rewritten file as it is.
    AppConfigManager::resetForTests();
    ASSERT_TRUE(wait(manager().initialize()));
    EXPECT_EQ(manager().config().toJson().dump(), expected.dump());
    EXPECT_EQ(countLines(QStringLiteral("配置项无法读取")), 1);
}

template<typename T>
std::function<void(ordered_json &)> set(const char *key, T value) {
    return [key, value](ordered_json &j) { j[key] = value; };
}

std::function<void(ordered_json &)> toDefault(const char *key) {
    return [key](ordered_json &j) { j[key] = AppConfigModel::createDefault().toJson()[key]; };
}

std::function<void(ordered_json &)> dropped(const char *key) {
    return [key](ordered_json &j) { j.erase(key); };
}

INSTANTIATE_TEST_SUITE_P(
    Files, AppConfigBadFieldTest,
    ::testing::Values(
        BadFieldCase{"MixedPortAsText", set("mixed-port", "17777"), toDefault("mixed-port"), "mixed-port"},
        BadFieldCase{"PortAboveTheRange", set("port", 70000), toDefault("port"), "port"},
        BadFieldCase{"SocksPortZero", set("socks-port", 0), toDefault("socks-port"), "socks-port"},
        BadFieldCase{"MixedPortNegative", set("mixed-port", -7003), toDefault("mixed-port"), "mixed-port"},
        BadFieldCase{"PortBeyond64Bits", set("port", 1e300), toDefault("port"), "port"},
        // No default: the port is left out, never made a number the user did not write.
        BadFieldCase{"RedirPortAsText", set("redir-port", "7004"), dropped("redir-port"), "redir-port"},
        BadFieldCase{"TproxyPortAboveTheRange", set("tproxy-port", 65536), dropped("tproxy-port"), "tproxy-port"},
        // 1 is not true: a wrongly typed switch takes its default, it is not read as on.
        BadFieldCase{"AllowLanAsNumber", set("allow-lan", 1), toDefault("allow-lan"), "allow-lan"},
        BadFieldCase{"ModeAsNumber", set("mode", 2), toDefault("mode"), "mode"},
        BadFieldCase{"SecretAsList", set("secret", ordered_json::array({"s"})), dropped("secret"), "secret"},
        BadFieldCase{"DnsAsText", set("dns", "8.8.8.8"), toDefault("dns"), "dns"},
        BadFieldCase{"TunAsList", set("tun", ordered_json::array({1})), toDefault("tun"), "tun"},
        BadFieldCase{"SelectedProxiesAsText", set("selected_proxies", "节点 1"), dropped("selected_proxies"),
                     "selected_proxies"},
        BadFieldCase{"CreatedAtYesterday", set("created_at", "yesterday"),
                     [](ordered_json &j) { j["created_at"] = "2025-03-01T09:05:07.042000"; }, "created_at"},
        // An offset no place has: read as +100:39, it was written back as a stamp no start reads.
        BadFieldCase{"CreatedAtAnOffsetNoPlaceHas", set("created_at", "2024-01-02T03:04:05.006000+99:99"),
                     [](ordered_json &j) { j["created_at"] = "2025-03-01T09:05:07.042000"; }, "created_at"},
        BadFieldCase{"MinLogLevelAsBool", set("min_log_level", false), toDefault("min_log_level"), "min_log_level"},
        // Each host stands alone: only the one whose address is no text is left out.
        BadFieldCase{"AHostValueANumber",
                     [](ordered_json &j) { j["hosts"]["b.example"] = 1; },
                     [](ordered_json &j) { j["hosts"].erase("b.example"); }, "hosts.b.example"},
        BadFieldCase{"HostsAsList", set("hosts", ordered_json::array({"a.example"})), dropped("hosts"), "hosts"},
        BadFieldCase{"ALogFilterAsText",
                     [](ordered_json &j) { j["log_filters"]["core"] = "yes"; },
                     [](ordered_json &j) { j["log_filters"].erase("core"); }, "log_filters.core"},
        // The rules hold only as a whole: without one of them the later ones catch its traffic.
        BadFieldCase{"ARuleANumber",
                     [](ordered_json &j) { j["rules"].push_back(5); }, dropped("rules"), "rules"}),
    [](const auto &info) { return std::string(info.param.name); });

ino_t inodeOf(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

struct SizeCase {
    const char *name;
    qint64 size;
    bool read;
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

class AppConfigFileSizeTest : public AppConfigManagerTest, public ::testing::WithParamInterface<SizeCase> {};

// A file over the bound is never opened for reading: it is renamed aside whole (no copy of it is
// made) and the defaults take its place. Beyond the settings, it holds NUL bytes (a sparse file),
// which a read would have reported as undecodable.
TEST_P(AppConfigFileSizeTest, AFileOverTheBoundIsRenamedAsideUnread) {
    const SizeCase &c = GetParam();
    QByteArray text = R"({"mixed-port":7003})";
    if (c.read)
        text += QByteArray(c.size - text.size(), ' ');
    writeConfig(text);
    {
        QFile file(configFile());
        ASSERT_TRUE(file.resize(c.size));
    }
    const ino_t inode = inodeOf(configFile());

    ASSERT_TRUE(wait(manager().initialize()));
    EXPECT_EQ(indexOfLine(QStringLiteral("解析配置文件失败")), -1);
    EXPECT_EQ(indexOfLine(QStringLiteral("配置文件不存在")), -1);
    if (c.read) {
        EXPECT_EQ(manager().config().mixedPort, 7003);
        EXPECT_FALSE(QFile::exists(configFile() + ".bad"));
        return;
    }
    EXPECT_GE(indexOfLine(QStringLiteral("配置文件过大(%1 字节，上限 %2 字节)，未读取，使用默认配置")
                              .arg(c.size)
                              .arg(AppConfigManager::kMaxFileBytes)),
              0);
    EXPECT_EQ(manager().config().mixedPort, AppConfigModel::createDefault().mixedPort);
    EXPECT_EQ(inodeOf(configFile() + ".bad"), inode);
    EXPECT_EQ(QFileInfo(configFile() + ".bad").size(), c.size);
    EXPECT_EQ(unixMode(configFile() + ".bad"), 0600);
    EXPECT_EQ(fileText().toStdString(), manager().config().toJson().dump());
}

INSTANTIATE_TEST_SUITE_P(Sizes, AppConfigFileSizeTest,
                         ::testing::Values(SizeCase{"AtTheBound", AppConfigManager::kMaxFileBytes, true},
                                           SizeCase{"OneByteOver", AppConfigManager::kMaxFileBytes + 1, false},
                                           SizeCase{"TwoHundredMiB", qint64(200) << 20, false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct LongValueCase {
    const char *name;
    std::string file;
};

void PrintTo(const LongValueCase &c, std::ostream *os) { *os << c.name; }

class AppConfigLogLineTest : public AppConfigManagerTest, public ::testing::WithParamInterface<LongValueCase> {};

// Whatever the file holds, no log line quotes more of it than a log line can show.
TEST_P(AppConfigLogLineTest, NoLogLineQuotesALongValueWhole) {
    writeConfig(QByteArray::fromStdString(GetParam().file));
    ASSERT_TRUE(wait(manager().initialize()));
    ASSERT_FALSE(consoleLines().isEmpty());
    for (const QString &line : consoleLines())
        EXPECT_LE(line.size(), kLogExcerptChars + 200) << line.left(300).toStdString();
}

const std::string kLong(900000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Files, AppConfigLogLineTest,
    ::testing::Values(LongValueCase{"AStringThatNeverCloses", R"({"mixed-port":7003,"secret":")" + kLong},
                      LongValueCase{"ALongTimeStamp", R"({"created_at":")" + kLong + R"("})"},
                      LongValueCase{"ALongTunValue", R"({"tun":{"device":")" + kLong + R"("}})"},
                      LongValueCase{"ALongHostName", R"({"hosts":{")" + kLong + R"(":1}})"}),
    [](const auto &info) { return std::string(info.param.name); });

// Whether standard input has ended: the parent closed it or is gone.
bool inputEnded() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    return ::poll(&input, 1, 0) > 0;
}

// The child keeps saving two different settings in turn until it is killed. Whenever the file is
// looked at meanwhile, and wherever the kill lands, it holds one of them whole.
TEST_F(AppConfigManagerTest, AKilledSaveLeavesTheOldFileOrTheNewOneWhole) {
    constexpr int kHosts = 300;
    if (qEnvironmentVariableIsSet("RUVENA_SAVE_CHILD")) {
        PathManager::getInstance().resetForTests();
        PathManager::getInstance().setPlatformDirectories(qEnvironmentVariable("RUVENA_SAVE_CHILD"), tempDir());
        PathManager::getInstance().initialize();
        AppConfigModel::TextMap hosts;
        for (int i = 0; i < kHosts; ++i)
            hosts.emplace_back(QStringLiteral("host-%1.example").arg(i), QStringLiteral("127.0.0.1"));
        const AppConfigModel a = AppConfigModel::createDefault().copyWith({.mixedPort = 1, .hosts = hosts});
        const AppConfigModel b = a.copyWith({.mixedPort = 2});
        AppLogger::getInstance().setConsoleSink([](const QString &) {});
        // Until the parent kills it; a parent that died first closed our input with it.
        for (int round = 0; !inputEnded(); ++round) {
            if (!wait(manager().updateConfig(round % 2 ? b : a))) {
                std::fprintf(stdout, "failed\n");
                return;
            }
            if (round == 1) {
                std::fprintf(stdout, "saving\n");
                std::fflush(stdout);
            }
        }
        return;
    }
    // The mixed port of a whole file, 0 for a torn one. A text seen whole before is known by its
    // bytes, so a look costs a read and the parent looks many times within each save.
    std::vector<std::pair<QByteArray, int>> wholeTexts;
    const auto portOfWhole = [&](const QByteArray &text) -> int {
        for (const auto &[known, port] : wholeTexts)
            if (text == known)
                return port;
        try {
            const auto config = AppConfigModel::fromJson(ordered_json::parse(text.toStdString()));
            if ((config.mixedPort == 1 || config.mixedPort == 2) && config.hosts && config.hosts->size() == kHosts) {
                const int port = static_cast<int>(*config.mixedPort);
                wholeTexts.emplace_back(text, port);
                return port;
            }
        } catch (const std::exception &) {
        }
        return 0;
    };
    const auto look = [&] {
        QFile file(configFile());
        return portOfWhole(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    };

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RUVENA_SAVE_CHILD"), baseDir());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=AppConfigManagerTest.AKilledSaveLeavesTheOldFileOrTheNewOneWhole")});
    QByteArray output;
    while (!output.contains("saving") && child.waitForReadyRead(-1))
        output += child.readAllStandardOutput();
    ASSERT_TRUE(output.contains("saving")) << output.toStdString();

    // Looks until the file has changed hands often enough, so they fell within many saves.
    constexpr int kChanges = 40;
    constexpr int kMostLooks = 200000;
    int torn = 0;
    int changes = 0;
    int looks = 0;
    for (int last = 0; changes < kChanges && looks < kMostLooks; ++looks) {
        const int port = look();
        torn += port == 0 ? 1 : 0;
        changes += port != 0 && last != 0 && port != last ? 1 : 0;
        last = port != 0 ? port : last;
    }
    child.kill();
    child.waitForFinished(-1);
    EXPECT_EQ(torn, 0) << "of " << looks << " looks";
    EXPECT_EQ(changes, kChanges) << "the child stopped saving: " << (output + child.readAllStandardOutput()).toStdString();
    EXPECT_NE(look(), 0);
}

class AppConfigStampLimitTest : public AppConfigManagerTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(AppConfigStampLimitTest, AStampAtTheYearLimitsSurvivesASaveAndTheNextStart) {
    ordered_json file = AppConfigModel::createDefault().toJson();
    file["created_at"] = GetParam();
    file["mixed-port"] = 7890;
    writeConfig(QByteArray::fromStdString(file.dump()));
    ASSERT_TRUE(wait(manager().initialize()));
    ASSERT_TRUE(wait(manager().updatePartialConfig({.allowLan = false})));
    const std::string saved = fileJson()["created_at"];

    AppConfigManager::resetForTests();
    ASSERT_TRUE(wait(manager().initialize()));

    EXPECT_EQ(indexOfLine(QStringLiteral("解析配置文件失败")), -1);
    EXPECT_EQ(manager().config().mixedPort, 7890);
    EXPECT_EQ(manager().config().allowLan, false);
    EXPECT_EQ(manager().config().toJson()["created_at"], saved);
    EXPECT_EQ(AppConfigModel::fromJson(fileJson()).createdAt, AppConfigModel::fromJson(file).createdAt);
}

INSTANTIATE_TEST_SUITE_P(Stamps, AppConfigStampLimitTest,
                         ::testing::Values("9999-12-31T23:59:59-01:00", "0000-01-01T00:00:00+01:00"));

TEST_F(AppConfigManagerTest, UpdatesNotifyObserversAndReachTheFile) {
    VirtualClock clock;
    VirtualClock::Scope scope(clock);
    ASSERT_TRUE(wait(manager().initialize()));
    EXPECT_EQ(fileJson()["created_at"], "2025-03-01T09:05:07.042000");
    QObject view;
    int notified = 0;
    manager().configState().subscribe(&view, [&] { ++notified; });
    clock.advance(1500);

    AppConfigManager::PartialConfig changes{.mixedPort = 7891, .tun = ordered_json{{"enable", true}}};
    ASSERT_TRUE(wait(manager().updatePartialConfig(changes)));
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(manager().config().mixedPort, 7891);
    EXPECT_EQ(manager().config().mode, QStringLiteral("Rule"));
    EXPECT_EQ(manager().config().dns, AppConfigModel::defaultDns());
    EXPECT_EQ(fileJson()["updated_at"], "2025-03-01T09:05:08.542000");
    EXPECT_EQ(fileJson()["created_at"], "2025-03-01T09:05:07.042000");
    EXPECT_EQ(fileJson()["mixed-port"], 7891);
    EXPECT_EQ(fileJson()["tun"], (ordered_json{{"enable", true}}));

    ASSERT_TRUE(wait(manager().updateConfig(manager().config())));
    EXPECT_EQ(notified, 2);
}

TEST_F(AppConfigManagerTest, ASilentUpdateTellsNobodyButLaterUpdatesStillReachTheSameObservers) {
    ASSERT_TRUE(wait(manager().initialize()));
    QObject view;
    int notified = 0;
    manager().configState().subscribe(&view, [&] { ++notified; });

    ASSERT_TRUE(wait(manager().updateConfigSilently(manager().config().copyWith({.mode = QStringLiteral("rule")}))));
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(manager().config().mode, QStringLiteral("rule"));
    EXPECT_EQ(fileJson()["mode"], "rule");
    EXPECT_GE(indexOfLine(QStringLiteral("配置静默保存成功")), 0);

    ASSERT_TRUE(wait(manager().updateConfig(manager().config().copyWith({.mode = QStringLiteral("global")}))));
    EXPECT_EQ(notified, 1);
}

// Before the data directory is known the settings path is relative: neither a file of the working
// directory is taken nor is anything written there; the settings live in memory.
TEST_F(AppConfigManagerTest, WithoutItsDataDirectoryNothingOfTheWorkingDirectoryIsReadOrWritten) {
    WorkingDirectoryScope cwd(QDir(rootDir()).filePath(QStringLiteral("cwd")));
    QDir().mkpath(QStringLiteral("configs"));
    QFile planted(QStringLiteral("configs/app_config.json"));
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    planted.write(R"({"port": 4321})");
    planted.close();
    PathManager::getInstance().resetForTests();

    ASSERT_TRUE(wait(manager().initialize()));
    EXPECT_EQ(manager().config().port, AppConfigModel::createDefault().port);
    EXPECT_FALSE(wait(manager().updatePartialConfig({.port = 1})));
    EXPECT_EQ(manager().config().port, 1);
    EXPECT_GE(indexOfLine(QStringLiteral("配置保存失败")), 0);
    EXPECT_EQ(cwd.entries(), (QStringList{QStringLiteral("configs"), QStringLiteral("configs/app_config.json")}));
    EXPECT_EQ(readText(QStringLiteral("configs/app_config.json")), QStringLiteral(R"({"port": 4321})"));
}

TEST_F(AppConfigManagerTest, AFailedWriteIsReportedAndTheNewSettingsStayInMemory) {
    ASSERT_TRUE(wait(manager().initialize()));
    // The settings directory replaced by a file: nothing can be written beneath it.
    const QString dir = QFileInfo(configFile()).absolutePath();
    ASSERT_TRUE(QDir(dir).removeRecursively());
    QFile blocker(dir);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    EXPECT_FALSE(wait(manager().updatePartialConfig({.port = 1})));
    EXPECT_EQ(manager().config().port, 1);
    EXPECT_GE(indexOfLine(QStringLiteral("配置保存失败")), 0);
    EXPECT_FALSE(wait(manager().updateConfigSilently(manager().config())));
    EXPECT_GE(indexOfLine(QStringLiteral("配置静默保存失败")), 0);
}

NodeModel node(std::optional<std::int64_t> id, std::optional<QString> name) {
    NodeModel n;
    n.id = id;
    n.name = std::move(name);
    return n;
}

TEST_F(AppConfigManagerTest, TheSelectedNodeIsRememberedInThePreferences) {
    auto &prefs = SharedPreferencesUtil::instance();
    EXPECT_EQ(manager().getSelectedNodeName(), AppConfigManager::kNoNodeSelected);

    ASSERT_TRUE(wait(manager().setSelectedNode(node(7, QStringLiteral("香港 01")))));
    EXPECT_EQ(manager().selectedNode.get(), node(7, QStringLiteral("香港 01")));
    EXPECT_EQ(manager().getSelectedNodeName(), QStringLiteral("香港 01"));
    EXPECT_EQ(wait(prefs.getInt(SharedPreferencesUtil::kSelectedNode)), 7);
    EXPECT_EQ(wait(prefs.getString(SharedPreferencesUtil::kSelectedNodeName)), QStringLiteral("香港 01"));

    ASSERT_TRUE(wait(manager().setSelectedNode(node(8, QStringLiteral("日本")), false)));
    EXPECT_EQ(manager().selectedNode.get()->id, 8);
    EXPECT_EQ(manager().getSelectedNodeName(), QStringLiteral("香港 01"));
}

TEST_F(AppConfigManagerTest, ANodeWithoutIdOrNameLeavesNoStaleValueBehind) {
    auto &prefs = SharedPreferencesUtil::instance();
    ASSERT_TRUE(wait(manager().setSelectedNode(node(7, QStringLiteral("香港 01")))));

    ASSERT_TRUE(wait(manager().setSelectedNode(node(std::nullopt, QStringLiteral("无编号")))));
    EXPECT_EQ(wait(prefs.getInt(SharedPreferencesUtil::kSelectedNode)), std::nullopt);
    EXPECT_EQ(wait(prefs.getString(SharedPreferencesUtil::kSelectedNodeName)), QStringLiteral("无编号"));

    ASSERT_TRUE(wait(manager().setSelectedNode(node(9, QString()))));
    EXPECT_EQ(wait(prefs.getInt(SharedPreferencesUtil::kSelectedNode)), 9);
    EXPECT_EQ(wait(prefs.getString(SharedPreferencesUtil::kSelectedNodeName)), std::nullopt);
    EXPECT_EQ(manager().getSelectedNodeName(), AppConfigManager::kNoNodeSelected);
}

TEST_F(AppConfigManagerTest, TheRememberedNodeIsFoundInTheNodeListOfALaterRun) {
    ASSERT_TRUE(wait(manager().setSelectedNode(node(2, QStringLiteral("二号")))));
    AppConfigManager::resetForTests();
    SharedPreferencesUtil::instance().resetForTests(preferencesPath());

    // Before the node list is back only the remembered name is shown.
    EXPECT_EQ(wait(manager().getSelectedNode()), std::nullopt);
    EXPECT_FALSE(manager().selectedNode.get().has_value());
    EXPECT_EQ(manager().getSelectedNodeName(), QStringLiteral("二号"));

    manager().setNodeList({node(1, QStringLiteral("一号")), node(2, QStringLiteral("二号 新名"))});
    EXPECT_GE(indexOfLine(QStringLiteral("节点列表已更新: 2个节点")), 0);
    EXPECT_EQ(wait(manager().getSelectedNode()), node(2, QStringLiteral("二号 新名")));
    EXPECT_EQ(manager().getSelectedNodeName(), QStringLiteral("二号 新名"));

    ASSERT_TRUE(wait(manager().clearSelectedNode()));
    EXPECT_EQ(manager().getSelectedNodeName(), AppConfigManager::kNoNodeSelected);
    EXPECT_EQ(wait(manager().getSelectedNode()), std::nullopt);
    EXPECT_FALSE(wait(SharedPreferencesUtil::instance().containsKey(SharedPreferencesUtil::kSelectedNodeName)));
}

TEST_F(AppConfigManagerTest, PreferenceFailuresAreReportedAndTheSelectionIsKept) {
    // A file where the preferences' directory should be: no write can succeed.
    QFile blocker(QFileInfo(preferencesPath()).absolutePath());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    EXPECT_FALSE(wait(manager().setSelectedNode(node(3, QStringLiteral("三号")))));
    EXPECT_EQ(manager().selectedNode.get(), node(3, QStringLiteral("三号")));
    EXPECT_GE(indexOfLine(QStringLiteral("保存选中节点失败")), 0);
}

TEST_F(AppConfigManagerTest, AStoredNodeIdOfAnotherTypeReadsAsNoSelection) {
    ASSERT_TRUE(wait(SharedPreferencesUtil::instance().setString(SharedPreferencesUtil::kSelectedNode, QStringLiteral("7"))));
    EXPECT_EQ(wait(manager().getSelectedNode()), std::nullopt);
    EXPECT_GE(indexOfLine(QStringLiteral("偏好设置 selected_node 不是整数，按未设置处理")), 0);
}

TEST_F(AppConfigManagerTest, SignedInExactlyWithANonEmptyToken) {
    EXPECT_FALSE(manager().isLoggedIn());
    manager().setLoginInfo(LoginModel{});
    EXPECT_FALSE(manager().isLoggedIn());
    manager().setLoginInfo(LoginModel{.token = QString()});
    EXPECT_FALSE(manager().isLoggedIn());
    manager().setLoginInfo(LoginModel{.token = QStringLiteral("t")});
    EXPECT_TRUE(manager().isLoggedIn());
    EXPECT_EQ(countLines(QStringLiteral("登录信息已更新")), 3);
    manager().clearLoginInfo();
    EXPECT_FALSE(manager().isLoggedIn());
    EXPECT_FALSE(manager().getLoginInfo().has_value());
    EXPECT_GE(indexOfLine(QStringLiteral("登录信息已清除")), 0);
}

} // namespace

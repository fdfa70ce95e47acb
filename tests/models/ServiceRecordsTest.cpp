#include "models/JsonTypeError.h"
#include "models/LoginModel.h"
#include "models/NodeModel.h"
#include "models/SysConfigModel.h"
#include "models/UpdateVersionModel.h"
#include "models/UserData.h"
#include "models/UserModel.h"

#include "foundation/OutsideText.h"
#include "models/ServiceRecordBounds.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

using nlohmann::ordered_json;

// Decodes a service answer into a record and encodes it again.
using RoundTrip = std::function<ordered_json(const ordered_json &)>;

template<typename Record>
RoundTrip roundTrip() {
    return [](const ordered_json &json) { return Record::fromJson(json).toJson(); };
}

struct Answer {
    const char *name;
    RoundTrip record;
    const char *input;
    std::optional<std::string> encoded; // nothing: decoding must fail
};

void PrintTo(const Answer &answer, std::ostream *os) { *os << answer.name; }

class ServiceRecordsTest : public ::testing::TestWithParam<Answer> {};

TEST_P(ServiceRecordsTest, DecodesAndEncodesAsTheServiceSentIt) {
    const Answer &answer = GetParam();
    const ordered_json input = ordered_json::parse(answer.input);
    if (!answer.encoded) {
        EXPECT_THROW(answer.record(input), JsonTypeError);
        return;
    }
    EXPECT_EQ(answer.record(input).dump(), *answer.encoded);
}

const char *kFullNode =
    R"({"id":7,"name":"香港 01","host":"hk.example","group":"vip","type":"vless","port":443,"passwd":"p",)"
    R"("sni":"s","udp":1,"ip":"1.2.3.4","online_users":3,"country_code":"HK","uuid":"u","method":"aes",)"
    R"("v2_alter_id":0,"v2_net":"ws","v2_type":"none","v2_host":"h","v2_path":"/p","v2_tls":"tls","v2_sni":"sni",)"
    R"("vless":1,"leables":"l","traffic_rate":2,"vless_pulkey":"k","flow":"xtls","fingerprint":"chrome",)"
    R"("public_key":"pk","short_id":"sid","server_name":"sn","reality":1})";

INSTANTIATE_TEST_SUITE_P(
    Answers, ServiceRecordsTest,
    ::testing::Values(
        Answer{"NodeFull", roundTrip<NodeModel>(), kFullNode, std::string(kFullNode)},
        Answer{"NodeEmpty", roundTrip<NodeModel>(), "{}", std::string("{}")},
        Answer{"NodeKeyOrderIsTheRecords", roundTrip<NodeModel>(), R"({"port":1,"name":"n","id":2,"other":0})",
               std::string(R"({"id":2,"name":"n","port":1})")},
        Answer{"NodeNullsAreAbsent", roundTrip<NodeModel>(), R"({"id":null,"name":null})", std::string("{}")},
        Answer{"NodePortTruncated", roundTrip<NodeModel>(), R"({"port":443.9,"id":-2.5})",
               std::string(R"({"id":-2,"port":443})")},
        Answer{"NodePortAsText", roundTrip<NodeModel>(), R"({"port":"443"})", std::nullopt},
        Answer{"NodeNameAsNumber", roundTrip<NodeModel>(), R"({"name":5})", std::nullopt},
        Answer{"NodeIdBeyond64Bits", roundTrip<NodeModel>(), R"({"id":9223372036854775808})", std::nullopt},
        Answer{"NodeIdHuge", roundTrip<NodeModel>(), R"({"id":1e19})", std::nullopt},
        Answer{"NodeLargestId", roundTrip<NodeModel>(), R"({"id":9223372036854775807})",
               std::string(R"({"id":9223372036854775807})")},
        Answer{"NodeNotAnObject", roundTrip<NodeModel>(), R"([1])", std::nullopt},

        Answer{"UserDataIntegers", roundTrip<UserData>(), R"({"id":5,"u":0,"d":-1,"transfer_enable":107374182400})",
               std::string(R"({"id":5,"transfer_enable":107374182400,"u":0,"d":-1})")},
        Answer{"UserDataIdWithDecimalPoint", roundTrip<UserData>(), R"({"id":5.0})", std::nullopt},
        Answer{"UserDataIdWithExponent", roundTrip<UserData>(), R"({"id":5e0})", std::nullopt},
        Answer{"UserDataPortAsText", roundTrip<UserData>(), R"({"port":"1"})", std::nullopt},
        Answer{"UserDataAnyKeptAsSent", roundTrip<UserData>(),
               R"({"ban_time":"never","group":[1,"a"],"reset_time":1.5,"user_group_id":{"x":true}})",
               std::string(R"({"ban_time":"never","group":[1,"a"],"reset_time":1.5,"user_group_id":{"x":true}})")},
        Answer{"UserDataFallbacks", roundTrip<UserData>(), R"({"account":"a","nickname":"n","expired_at":"e"})",
               std::string(R"({"email":"a","name":"n","created_at":"e","nickname":"n","account":"a","expired_at":"e"})")},
        Answer{"UserDataMainKeysWin", roundTrip<UserData>(), R"({"email":"m","account":"a","name":null,"nickname":"n"})",
               std::string(R"({"email":"m","name":"n","nickname":"n","account":"a"})")},
        Answer{"UserDataFallbackOfWrongType", roundTrip<UserData>(), R"({"account":3})", std::nullopt},

        Answer{"UserModelNumbersTruncated", roundTrip<UserModel>(), R"({"id":5.0,"t":1.7e3,"status":1})",
               std::string(R"({"id":5,"t":1700,"status":1})")},
        Answer{"UserModelTrafficAsText", roundTrip<UserModel>(), R"({"u":"1024","d":2048,"transfer_enable":"10GB"})",
               std::string(R"({"transfer_enable":"10GB","u":"1024","d":2048})")},
        Answer{"UserModelIdAsText", roundTrip<UserModel>(), R"({"id":"5"})", std::nullopt},
        Answer{"UserModelExpiryAsNumber", roundTrip<UserModel>(), R"({"expired_at":1700000000})", std::nullopt},

        Answer{"SysConfigLinks", roundTrip<SysConfigModel>(),
               R"({"tag":2.0,"user_reset":"https://r","app_name":"A","user_rofile":"https://p"})",
               std::string(R"({"app_name":"A","user_reset":"https://r","user_rofile":"https://p","tag":2})")},
        Answer{"SysConfigTagAsText", roundTrip<SysConfigModel>(), R"({"tag":"2"})", std::nullopt},
        Answer{"SysConfigLinkAsBool", roundTrip<SysConfigModel>(), R"({"user_buy":false})", std::nullopt},

        Answer{"VersionGood", roundTrip<UpdateVersionModel>(),
               R"({"versionupdate":1,"appversion":"2.2.4","id":3,"appdownload":"https://d","appmsg":"新版本"})",
               std::string(R"({"id":3,"appversion":"2.2.4","appdownload":"https://d","appmsg":"新版本","versionupdate":1})")},
        Answer{"VersionNumberAsText", roundTrip<UpdateVersionModel>(), R"({"versionupdate":"1"})", std::nullopt},
        Answer{"VersionTextAsNumber", roundTrip<UpdateVersionModel>(), R"({"appversion":2.3})", std::nullopt}),
    [](const ::testing::TestParamInfo<Answer> &info) { return std::string(info.param.name); });

// ---- the length of a field ----

// A text field past its bound refuses the whole record, as a value of the wrong type does; at
// the bound it is taken. Each row puts one over-long value into an otherwise good answer.
struct LongField {
    const char *name;
    RoundTrip record;
    // The answer around the value: "%s" stands for it.
    std::string answer;
    qsizetype length;
    bool taken;
};

void PrintTo(const LongField &row, std::ostream *os) { *os << row.name; }

class ServiceRecordFieldTest : public ::testing::TestWithParam<LongField> {};

// length characters of CJK text, a JSON string with its quotes.
std::string cjkString(qsizetype length) {
    std::string text = "\"";
    for (qsizetype i = 0; i < length; ++i)
        text += "节";
    return text + "\"";
}

TEST_P(ServiceRecordFieldTest, IsTakenUpToItsBoundAndRefusedPastIt) {
    const LongField &row = GetParam();
    std::string answer = row.answer;
    answer.replace(answer.find("%s"), 2, cjkString(row.length));
    const ordered_json input = ordered_json::parse(answer);
    if (row.taken)
        EXPECT_NO_THROW(row.record(input));
    else
        EXPECT_THROW(row.record(input), JsonTypeError);
}

constexpr qsizetype kField = ServiceRecordBounds::kFieldChars;
constexpr qsizetype kToken = ServiceRecordBounds::kTokenChars;
constexpr qsizetype kName = ServiceRecordBounds::kNameChars;

INSTANTIATE_TEST_SUITE_P(
    Fields, ServiceRecordFieldTest,
    ::testing::Values(
        LongField{"NodeNameAtItsBound", roundTrip<NodeModel>(), R"({"id":1,"name":%s})", kName, true},
        LongField{"NodeNamePastItsBound", roundTrip<NodeModel>(), R"({"id":1,"name":%s})", kName + 1, false},
        LongField{"NodeServerAtTheBound", roundTrip<NodeModel>(), R"({"host":%s,"port":443})", kField, true},
        LongField{"NodeNameOfMillions", roundTrip<NodeModel>(), R"({"id":1,"name":%s})", 2'400'000, false},
        LongField{"NodeServerPastTheBound", roundTrip<NodeModel>(), R"({"host":%s,"port":443})", kField + 1, false},
        LongField{"NodePathPastTheBound", roundTrip<NodeModel>(), R"({"v2_path":%s})", kField + 1, false},
        LongField{"UserDataEmailAtItsBound", roundTrip<UserData>(), R"({"email":%s})", kName, true},
        LongField{"UserDataEmailPastItsBound", roundTrip<UserData>(), R"({"email":%s})", kName + 1, false},
        LongField{"UserDataAccountForEmailPastItsBound", roundTrip<UserData>(), R"({"account":%s})", kName + 1, false},
        LongField{"UserDataNicknamePastItsBound", roundTrip<UserData>(), R"({"nickname":%s})", kName + 1, false},
        LongField{"UserDataAvatarPastTheBound", roundTrip<UserData>(), R"({"avatar":%s})", kField + 1, false},
        LongField{"UserDataKeptValuePastTheBound", roundTrip<UserData>(), R"({"ban_time":%s})", kField + 1, false},
        LongField{"UserModelAccountAtItsBound", roundTrip<UserModel>(), R"({"account":%s})", kName, true},
        LongField{"UserModelAccountPastItsBound", roundTrip<UserModel>(), R"({"account":%s})", kName + 1, false},
        LongField{"UserModelExpiryPastTheBound", roundTrip<UserModel>(), R"({"expired_at":%s})", kField + 1, false},
        LongField{"UserModelTrafficTextPastTheBound", roundTrip<UserModel>(), R"({"u":%s})", kField + 1, false},
        LongField{"UserModelKeptListPastTheBound", roundTrip<UserModel>(), R"({"group":[%s]})", kField, false},
        LongField{"UserModelKeptListWithinTheBound", roundTrip<UserModel>(), R"({"group":[%s]})", kField / 4, true},
        LongField{"SysConfigLinkAtTheBound", roundTrip<SysConfigModel>(), R"({"user_buy":%s})", kField, true},
        LongField{"SysConfigLinkPastTheBound", roundTrip<SysConfigModel>(), R"({"user_buy":%s})", kField + 1, false},
        LongField{"LoginTokenAtItsBound", roundTrip<LoginModel>(), R"({"token":%s})", kToken, true},
        LongField{"LoginTokenPastItsBound", roundTrip<LoginModel>(), R"({"token":%s})", kToken + 1, false},
        LongField{"LoginDataTokenPastItsBound", roundTrip<LoginModel>(), R"({"data":{"access_token":%s}})", kToken + 1,
                  false},
        LongField{"LoginLinkPastTheBound", roundTrip<LoginModel>(), R"({"token":"t","data":{"subUrl":%s}})", kField + 1,
                  false},
        LongField{"LoginAccountPastItsBound", roundTrip<LoginModel>(), R"({"token":"t","data":{"user":{"name":%s}}})",
                  kName + 1, false},
        LongField{"VersionPastTheBound", roundTrip<UpdateVersionModel>(), R"({"appversion":%s})", kField + 1, false},
        // Release notes are words to read, not a field to use: they are cut, never refused.
        LongField{"VersionNotesOfMillions", roundTrip<UpdateVersionModel>(), R"({"appmsg":%s})", 2'000'000, true}),
    [](const ::testing::TestParamInfo<LongField> &info) { return std::string(info.param.name); });

// A character outside the basic plane counts two, as a QString holds it.
TEST(ServiceRecordFields, CountCodeUnitsAsTheClientHoldsThem) {
    const auto nodeNamed = [](const std::string &name) { return ordered_json{{"name", name}}; };
    std::string emoji;
    for (qsizetype i = 0; i < kName / 2; ++i)
        emoji += "😀";
    EXPECT_NO_THROW(NodeModel::fromJson(nodeNamed(emoji)));
    EXPECT_THROW(NodeModel::fromJson(nodeNamed(emoji + "a")), JsonTypeError);
}

TEST(ServiceRecordFields, ReleaseNotesAreCutToWhatADialogShows) {
    const std::string notes(100'000, 'n');
    const UpdateVersionModel version = UpdateVersionModel::fromJson(ordered_json{{"appmsg", notes}});
    ASSERT_TRUE(version.appmsg.has_value());
    EXPECT_EQ(*version.appmsg, OutsideText::shown(QString::fromStdString(notes)));
    EXPECT_EQ(version.appmsg->size(), OutsideText::kShownChars + 1);
}

} // namespace

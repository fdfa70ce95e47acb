#include "models/ActionResult.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using Json = nlohmann::ordered_json;

struct EncodeCase {
    const char *name;
    ActionMethod method;
    std::optional<Json> data;
    const char *line;
};

class ActionEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(ActionEncodeTest, WritesOneCompactLine) {
    const EncodeCase &c = GetParam();
    const Action action(c.method, c.data, QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_EQ(action.toLine(), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ActionEncodeTest,
    ::testing::Values(
        EncodeCase{"NoData", ActionMethod::getIsRunning, std::nullopt,
                   R"({"method":"getIsRunning","id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
        EncodeCase{"EmptyText", ActionMethod::getIsRunning, Json(""),
                   R"({"method":"getIsRunning","data":"","id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
        EncodeCase{"FalseAndZeroStay", ActionMethod::setState, Json(false),
                   R"({"method":"setState","data":false,"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
        EncodeCase{"JsonTextTravelsAsString", ActionMethod::changeProxy,
                   Json(R"({"group-name":"Proxy","proxy-name":"A"})"),
                   R"({"method":"changeProxy","data":"{\"group-name\":\"Proxy\",\"proxy-name\":\"A\"}","id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
        EncodeCase{"LineFeedEscaped", ActionMethod::initClash, Json("/家/a\nb"),
                   "{\"method\":\"initClash\",\"data\":\"/家/a\\nb\",\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"}"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ActionMethodTest, EveryNameRoundTripsAndTextFormIsPrefixed) {
    for (int i = 0; i < kActionMethodCount; ++i) {
        const auto method = static_cast<ActionMethod>(i);
        EXPECT_EQ(actionMethodFromWireName(actionMethodWireName(method)), method);
    }
    EXPECT_EQ(actionMethodWireName(ActionMethod::getCurrentProfileName), "getCurrentProfileName");
    EXPECT_EQ(actionMethodText(ActionMethod::initClash), QStringLiteral("ActionMethod.initClash"));
    EXPECT_FALSE(actionMethodFromWireName("InitClash"));
}

struct DecodeCase {
    const char *name;
    const char *object;
    bool decodes;
    ActionMethod method;
    const char *data; // dumped, or nullptr when absent
    const char *id;
};

class ActionResultDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ActionResultDecodeTest, Decodes) {
    const DecodeCase &c = GetParam();
    const Json object = Json::parse(c.object);
    if (!c.decodes) {
        EXPECT_THROW(ActionResult::fromJson(object), std::invalid_argument);
        return;
    }
    const ActionResult result = ActionResult::fromJson(object);
    EXPECT_EQ(result.method(), c.method);
    if (c.data) {
        EXPECT_EQ(result.data().value().dump(), c.data);
    } else {
        EXPECT_FALSE(result.data().has_value());
    }
    EXPECT_EQ(result.id(), QString::fromUtf8(c.id));
}

INSTANTIATE_TEST_SUITE_P(
    Objects, ActionResultDecodeTest,
    ::testing::Values(
        DecodeCase{"Event", R"({"method":"message","data":{"type":"close"}})", true, ActionMethod::message,
                   R"({"type":"close"})", ""},
        DecodeCase{"NullDataAndId", R"({"method":"getIsInit","data":null,"id":null})", true, ActionMethod::getIsInit,
                   nullptr, ""},
        DecodeCase{"ExtraKeysIgnored", R"({"id":"x","extra":1,"method":"getTraffic","data":""})", true,
                   ActionMethod::getTraffic, R"("")", "x"},
        DecodeCase{"UnknownMethod", R"({"method":"getSomething","id":"x"})", false, ActionMethod::message, nullptr, ""},
        DecodeCase{"NullMethod", R"({"method":null,"id":"x"})", false, ActionMethod::message, nullptr, ""},
        DecodeCase{"MissingMethod", R"({"data":true,"id":"x"})", false, ActionMethod::message, nullptr, ""},
        DecodeCase{"NumericId", R"({"method":"getIsInit","data":true,"id":7})", false, ActionMethod::message, nullptr,
                   ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ActionResultTest, ReencodesInFixedKeyOrderAndPrintsItself) {
    const ActionResult result = ActionResult::fromJson(Json::parse(R"({"id":"i","data":{"up":1},"method":"getTraffic"})"));
    EXPECT_EQ(result.toLine(), R"({"method":"getTraffic","data":{"up":1},"id":"i"})");
    EXPECT_EQ(result.toString(), QStringLiteral("方法=ActionMethod.getTraffic, 数据={\"up\":1}, ID=i"));
    EXPECT_EQ(ActionResult(ActionMethod::getIsInit, std::nullopt, {}).toString(),
              QStringLiteral("方法=ActionMethod.getIsInit, 数据=null, ID="));
    EXPECT_EQ(ActionResult::failure(ActionMethod::forceGc, QStringLiteral("请求超时"), QStringLiteral("r")).toLine(),
              R"({"method":"forceGc","data":{"success":false,"error":"请求超时"},"id":"r"})");
}

} // namespace

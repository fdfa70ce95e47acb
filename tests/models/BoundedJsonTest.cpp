#include "models/BoundedJson.h"

#include <QString>

#include <gtest/gtest.h>

#include <string>

namespace {

using Json = nlohmann::ordered_json;

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string objectWithKeys(std::size_t keys) {
    std::string text = "{";
    for (std::size_t i = 0; i < keys; ++i)
        text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    return text + "}";
}

TEST(BoundedJsonTest, ReadsLikeNlohmannWithinTheBounds) {
    const std::string text =
        R"( {"b":[1,-2,3.5,18446744073709551615,23450000000000000594,"\u00e9\n",true,null,{}],"a":{"x":[]}} )";
    const Json decoded = decodeJson(text);
    EXPECT_EQ(decoded, Json::parse(text));
    EXPECT_EQ(decoded.dump(), Json::parse(text).dump());
    EXPECT_EQ(decoded.begin().key(), "b");
    EXPECT_TRUE(decoded["b"][3].is_number_unsigned());
    EXPECT_TRUE(decoded["b"][4].is_number_float());
}

TEST(BoundedJsonTest, AKeyWrittenTwiceKeepsItsFirstPlaceAndItsLastValue) {
    // Past the size where the builder indexes its keys, and below it.
    for (const std::size_t keys : {3u, 40u}) {
        const std::string text = objectWithKeys(keys).insert(1, R"("1":"first",)");
        const Json decoded = decodeJson(text);
        EXPECT_EQ(decoded, Json::parse(text)) << keys;
        EXPECT_EQ(decoded.size(), keys);
        EXPECT_EQ(decoded.begin().key(), "1");
        EXPECT_EQ(decoded["1"], 1);
    }
    EXPECT_EQ(decodeJson(R"({"a":{"deep":[1]},"a":2})"), (Json{{"a", 2}}));
}

struct RefusedCase {
    const char *name;
    std::string text;
};

void PrintTo(const RefusedCase &c, std::ostream *out) {
    *out << c.name;
}

class BoundedJsonRefusalTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(BoundedJsonRefusalTest, IsRefusedWithoutATree) {
    EXPECT_THROW(decodeJson(GetParam().text), JsonDecodeError);
    EXPECT_EQ(tryDecodeJson(GetParam().text), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BoundedJsonRefusalTest,
    ::testing::Values(RefusedCase{"NotJson", "{\"a\":"}, RefusedCase{"Empty", ""},
                      RefusedCase{"TrailingText", "{} {}"},
                      RefusedCase{"TrailingAfterNul", std::string("{\"\":1}") + '\0' + "}"},
                      RefusedCase{"NulInsideAString", std::string("[\"a") + '\0' + "\"]"},
                      RefusedCase{"DeeperThanTheBound", nested(129)},
                      RefusedCase{"NestedObjectsDeeperThanTheBound",
                                  [] {
                                      std::string text;
                                      for (int i = 0; i < 129; ++i)
                                          text += "{\"a\":";
                                      return text + "0" + std::string(129, '}');
                                  }()},
                      RefusedCase{"FarDeeper", "{\"ret\":1,\"data\":" + nested(20000) + "}"},
                      RefusedCase{"MoreMembersThanTheBound", objectWithKeys(10001)},
                      RefusedCase{"OneMegabyteOfKeys", objectWithKeys(100000)},
                      RefusedCase{"LongerThanTheBound", "\"" + std::string(8 * 1024 * 1024, 'a') + "\""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BoundedJsonTest, TheBoundsThemselvesAreWithin) {
    EXPECT_NO_THROW(decodeJson(nested(128)));
    const Json keys = decodeJson(objectWithKeys(10000));
    EXPECT_EQ(keys.size(), 10000u);
    EXPECT_EQ(keys.back(), 9999);
    EXPECT_NO_THROW(decodeJson("\"" + std::string(8 * 1024 * 1024 - 2, 'a') + "\""));
}

TEST(BoundedJsonTest, BoundsAreTheCallersToChoose) {
    const JsonBounds tight{2, 1, 12};
    EXPECT_NO_THROW(decodeJson(R"([{"a":1}])", tight));
    EXPECT_THROW(decodeJson(R"([[{}]])", tight), JsonDecodeError);
    EXPECT_THROW(decodeJson(R"({"a":1,"b":2})", tight), JsonDecodeError);
    EXPECT_THROW(decodeJson(R"(  [{"a":1}]  )", tight), JsonDecodeError);

    const JsonBounds open{JsonBounds::kUnbounded, JsonBounds::kUnbounded, JsonBounds::kUnbounded};
    EXPECT_EQ(decodeJson(objectWithKeys(100000), open).size(), 100000u);
}

TEST(JsonObjectBuilderTest, AddsInOrderAndReplacesAKeyAddedAgain) {
    Json object = Json::object();
    JsonObjectBuilder builder(object);
    for (int i = 0; i < 40; ++i)
        builder.member(std::to_string(i)) = i;
    builder.member("0") = "again";
    builder.member("39") = "last";
    EXPECT_EQ(object.size(), 40u);
    EXPECT_EQ(object.begin().value(), "again");
    EXPECT_EQ(object.back(), "last");
    EXPECT_EQ(builder.added(), 42u);
}

// The library's complaint quotes the last token whole: a string of megabytes that never closes
// made a log line of megabytes wherever the refusal was logged.
TEST(BoundedJsonTest, ARefusalQuotesNoLongTokenWhole) {
    std::string wide;
    for (int i = 0; i < 1'000'000; ++i)
        wide += "中";
    for (const std::string &text : {R"({"a":")" + std::string(7'000'000, 'x'), R"({"a":")" + std::string(7'000'000, 'x') + "\x01\"}",
                                     R"({"a":")" + wide}) {
        try {
            decodeJson(text);
            ADD_FAILURE() << "decoded";
        } catch (const JsonDecodeError &error) {
            const std::string what = error.what();
            EXPECT_LE(what.size(), 1100u) << what.substr(0, 300);
            EXPECT_NE(what.find("last read"), std::string::npos) << what.substr(0, 300);
            // Cut between characters, never inside one.
            EXPECT_EQ(QString::fromUtf8(what).toStdString(), what);
        }
    }
}

} // namespace

#include "models/JsonTypeError.h"
#include "models/LoginModel.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::ordered_json;

LoginModel decode(const char *text) { return LoginModel::fromJson(ordered_json::parse(text)); }

TEST(LoginModelTest, TokenAndAccountFromTheDataObject) {
    const LoginModel login = decode(R"({"data":{"access_token":"T","user":{"id":1,"email":"a@b"}}})");
    EXPECT_EQ(login.token, QStringLiteral("T"));
    ASSERT_TRUE(login.user.has_value());
    EXPECT_EQ(login.user->id, 1);
    EXPECT_EQ(login.user->email, QStringLiteral("a@b"));
}

TEST(LoginModelTest, WithoutAUserTheDataObjectIsTheAccount) {
    const LoginModel login = decode(R"({"token":"T","data":{"id":2,"account":"acc"}})");
    EXPECT_EQ(login.token, QStringLiteral("T"));
    ASSERT_TRUE(login.user.has_value());
    EXPECT_EQ(login.user->id, 2);
    EXPECT_EQ(login.user->email, QStringLiteral("acc"));
}

TEST(LoginModelTest, TokenSourcesInOrder) {
    EXPECT_EQ(decode(R"({"token":null,"access_token":"A"})").token, QStringLiteral("A"));
    EXPECT_EQ(decode(R"({"token":"T","access_token":"A","data":{"access_token":"D"}})").token, QStringLiteral("T"));
    EXPECT_EQ(decode(R"({"data":{"access_token":"D"}})").token, QStringLiteral("D"));
    EXPECT_FALSE(decode(R"({})").token.has_value());
    EXPECT_THROW(decode(R"({"token":5,"access_token":"A"})"), JsonTypeError);
}

TEST(LoginModelTest, TopLevelUserWhenDataHasNone) {
    const LoginModel login = decode(R"({"user":{"id":3},"token":"T"})");
    ASSERT_TRUE(login.user.has_value());
    EXPECT_EQ(login.user->id, 3);
    EXPECT_FALSE(decode(R"({"token":"T"})").user.has_value());
}

TEST(LoginModelTest, LinksFromDataBeforeTheTopLevel) {
    const LoginModel login = decode(R"({"affurl":"top","user_buy":"top-buy","data":{"affurl":"data","subUrl":null}, "subUrl":"s"})");
    EXPECT_EQ(login.affurl, QStringLiteral("data"));
    EXPECT_EQ(login.user_buy, QStringLiteral("top-buy"));
    EXPECT_EQ(login.subUrl, QStringLiteral("s"));
    EXPECT_FALSE(login.tutorial.has_value());
}

TEST(LoginModelTest, WrongShapesFail) {
    EXPECT_THROW(decode(R"({"data":"x"})"), JsonTypeError);
    EXPECT_THROW(decode(R"({"data":{"user":[1]}})"), JsonTypeError);
    EXPECT_THROW(decode(R"({"data":{"id":1.5}})"), JsonTypeError);
    EXPECT_THROW(decode(R"({"data":{"user":{}},"user_ticket":1})"), JsonTypeError);
}

TEST(LoginModelTest, EncodingDecodesToTheSameLogin) {
    const LoginModel login = decode(
        R"({"data":{"access_token":"T","user":{"id":1,"account":"a","group":[1]},"tutorial":"https://t"},"subUrl2":"https://s"})");
    const ordered_json encoded = login.toJson();
    EXPECT_EQ(encoded.dump(),
              R"({"token":"T","data":{"id":1,"email":"a","account":"a","group":[1]},"tutorial":"https://t","subUrl2":"https://s"})");
    EXPECT_EQ(LoginModel::fromJson(encoded), login);
}

TEST(LoginModelTest, BuiltFromATokenAlone) {
    const LoginModel login{.token = QStringLiteral("saved")};
    EXPECT_EQ(login.toJson().dump(), R"({"token":"saved"})");
}

} // namespace

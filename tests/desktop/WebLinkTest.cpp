#include "desktop/WebLink.h"

#include <gtest/gtest.h>

namespace {

struct LinkRow {
    const char *link;
    const char *parsed;  // the address handed to the browser, or nullptr when the link is refused
};

void PrintTo(const LinkRow &row, std::ostream *out) {
    *out << '"' << row.link << '"';
}

class WebLinkTest : public ::testing::TestWithParam<LinkRow> {};

TEST_P(WebLinkTest, OnlyWebAddressesPassAndAreEncodedAsNeeded) {
    const auto url = WebLink::parse(QString::fromUtf8(GetParam().link));
    if (!GetParam().parsed) {
        EXPECT_FALSE(url.has_value()) << url->toEncoded().toStdString();
        return;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->toEncoded(), QByteArray(GetParam().parsed));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WebLinkTest,
    ::testing::Values(LinkRow{"https://example.com/dl/Ruvena 2.2.4.dmg", "https://example.com/dl/Ruvena%202.2.4.dmg"},
                      LinkRow{"https://example.com/reset?token={abc}", "https://example.com/reset?token=%7Babc%7D"},
                      LinkRow{"  http://203.0.113.18:8383/a%20b c  ", "http://203.0.113.18:8383/a%20b%20c"},
                      LinkRow{"HTTPS://Example.com/x", "https://example.com/x"},
                      LinkRow{"https://例子.测试/下载", "https://xn--fsqu00a.xn--0zwm56d/%E4%B8%8B%E8%BD%BD"},
                      LinkRow{"file:///etc/passwd", nullptr}, LinkRow{"javascript:alert(1)", nullptr},
                      LinkRow{"ftp://example.com/x", nullptr}, LinkRow{"mailto:a@example.com", nullptr},
                      LinkRow{"http:///no-host", nullptr}, LinkRow{"https://", nullptr},
                      LinkRow{"//example.com/no-scheme", nullptr}, LinkRow{"https://exa mple.com/", nullptr},
                      LinkRow{"", nullptr}, LinkRow{"请联系客服", nullptr},
                      // User-info would open another host than the one the link seems to name.
                      LinkRow{"http://good.example@evil.example/", nullptr},
                      LinkRow{"https://user:secret@example.com/dl", nullptr},
                      LinkRow{"http://@evil.example/", nullptr}, LinkRow{"http://:@evil.example/", nullptr},
                      // An "@" after the host is no user-info: a query of credentials stays a link.
                      LinkRow{"https://example.com/buy?email=a%40b.example&password=p%26w",
                              "https://example.com/buy?email=a%40b.example&password=p%26w"},
                      LinkRow{"https://example.com/u/@me?to=a@b.example", "https://example.com/u/@me?to=a@b.example"}));

} // namespace

#include "platform/net/URL.hpp"

#include <gtest/gtest.h>

namespace {

using platform::net::URL;

TEST(NetURL, ParsesPartsOfAbsoluteAndRelativeReferences) {
    const auto url = URL::parse("HTTPS://Hub.Example:8443/api/models/o%2Fx/tree/main?cursor=2#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->host(), "Hub.Example");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->encodedPath(), "/api/models/o%2Fx/tree/main");
    EXPECT_EQ(url->path(), "/api/models/o/x/tree/main");
    EXPECT_EQ(url->query(), "cursor=2");
    EXPECT_EQ(url->origin(), "https://hub.example:8443");

    const auto relative = URL::parse("/owner/x/resolve/main/a.json");
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->scheme(), "");
    EXPECT_FALSE(relative->hasAuthority());
    EXPECT_EQ(relative->origin(), "");

    const auto v6 = URL::parse("http://[::1]:80/x");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host(), "::1");
    EXPECT_EQ(v6->origin(), "http://::1");
}

TEST(NetURL, RejectsTextThatIsNotAURL) {
    for (const char* text : {"http://host/a b", "http://host/%zz", "http://host/%4", "http://host:99999/", "http://host:8x/",
                             "1http://host/", "http://host/\x01", "http://host/\xc3\xa9", "http://ho[st/", "http://host/<a>"}) {
        EXPECT_FALSE(URL::parse(text)) << text;
    }
}

TEST(NetURL, OriginsDropDefaultPortsOnly) {
    EXPECT_EQ(URL::parse("https://h:443/a")->origin(), URL::parse("https://H/b")->origin());
    EXPECT_NE(URL::parse("http://h/a")->origin(), URL::parse("https://h/a")->origin());
    EXPECT_NE(URL::parse("http://h:81/")->origin(), URL::parse("http://h/")->origin());
}

}  // namespace

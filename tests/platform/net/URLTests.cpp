/*
 * Parses fixed texts with URL::parse and compares the accessors with literal parts, then feeds it
 * random text. The fixed cases cover the parts a parsed URL reports, the texts that are refused
 * and the origins that compare equal. The random test has no expected parts, so it checks accepted
 * text against the input itself, the port range and the scheme that begins the origin.
 */
#include "platform/net/URL.hpp"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using platform::net::URL;

TEST(NetURL, ParsesPartsOfAbsoluteAndRelativeReferences) {
    const auto url = URL::parse("HTTPS://Hub.Example:8443/api/models/o%2Fx/tree/main?cursor=2#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    // host() keeps the case it was given, while scheme() and origin() are lowercased, so hosts are
    // compared through origin().
    EXPECT_EQ(url->host(), "Hub.Example");
    EXPECT_EQ(url->port(), 8443);
    // Decoding loses segment boundaries: o%2Fx is one segment here but reads as two, o/x, in
    // path().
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
    // Each text breaks one rule: a raw space, control or non-ASCII byte, a bad escape, a port that
    // is not a number up to 65535, a scheme led by a digit, or a stray bracket.
    for (const char* text :
         {"http://host/a b", "http://host/%zz", "http://host/%4", "http://host:99999/", "http://host:8x/",
          "1http://host/", "http://host/\x01", "http://host/\xc3\xa9", "http://ho[st/", "http://host/<a>"}) {
        EXPECT_FALSE(URL::parse(text)) << text;
    }
}

TEST(NetURL, OriginsDropDefaultPortsOnly) {
    // 443 is the https default and H folds to h, so both origins are the same text.
    EXPECT_EQ(URL::parse("https://h:443/a")->origin(), URL::parse("https://H/b")->origin());
    EXPECT_NE(URL::parse("http://h/a")->origin(), URL::parse("https://h/a")->origin());
    EXPECT_NE(URL::parse("http://h:81/")->origin(), URL::parse("http://h/")->origin());
}

}  // namespace

// Link and Location headers come from the network: random URL-like text either parses into
// consistent parts or is refused, never crashes.
TEST(NetURL, RandomTextParsesConsistentlyOrIsRefused) {
    const std::vector<std::string> pieces = {"http", "https", "HTTP", "ftp", ":",     "//",        "/",           "?",
                                             "#",    "@",     "[",    "]",   "::1",   "127.0.0.1", "example.com", "%",
                                             "%2",   "%2F",   "%zz",  "80",  "65535", "65536",     "99999999999", "-",
                                             ".",    "..",    "a",    "Z",   " ",     "\t",        "\xC3\xA9"};
    // The fixed seed makes a failure repeat from run to run.
    std::mt19937 rng(11);
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int n = std::uniform_int_distribution<int>(0, 12)(rng);
        for (int k = 0; k < n; ++k)
            text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
        const auto url = platform::net::URL::parse(text);
        if (!url) continue;
        ++parsed;
        // Holds even for HTTP, which scheme() lowercases: the original spelling must be kept
        // beside the parts.
        EXPECT_EQ(url->absoluteString(), text);
        if (url->port()) {
            EXPECT_GE(*url->port(), 0) << text;
            EXPECT_LE(*url->port(), 65535) << text;
        }
        (void)url->path();
        const std::string origin = url->origin();
        if (!origin.empty()) {
            // rfind from position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(origin.rfind(url->scheme() + "://", 0), 0u) << text;
        }
    }
    // Without this, a parser that refused everything would pass, since the loop skips refused
    // text.
    EXPECT_GT(parsed, 100);
}

/*
 * Checks how spoken web and mail addresses become written ones, with words such as "dot", "at",
 * "colon" and "slash" turned into symbols. The tables pair a spoken text with the expected output,
 * and none marks a text that must give no result. The same kinds of phrase go through a lenient
 * entry, which tolerates words after the address, and a strict one, which demands that the address
 * is the whole text. The last test calls the host reader directly, where a refusal shows up as
 * unchanged text instead of a missing result.
 */
#include "sidecar/native/text_processing/src/itn/en/electronic.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

namespace textnorm::itn::en {
namespace {

using testing::expectTable;
using testing::none;

TEST(ItnElectronicClass, Table) {
    expectTable(electronic::parse, {
                                       {"john dot smith at example dot com", "john.smith@example.com"},
                                       {"h t t p s colon slash slash example dot com", "https://example.com"},
                                       {"https colon slash slash example dot com", "https://example.com"},
                                       {"w w w dot example dot com", "www.example.com"},
                                       {"w w w . example dot com", "www.example.com"},
                                       {"example dot com slash docs", "example.com/docs"},
                                       {"example dot com", "example.com"},
                                       {"example dot com is great", "example.com is great"},
                                       {"example dot com 2024", "example.com 2024"},
                                       {"example dot com twenty twenty four", "example.comtwentytwenty4"},
                                       {"j o h n at example dot com", "j0hn@example.com"},
                                       {"john smith at example dot com", "johnsmith@example.com"},
                                       {"i am at example dot com", "iam@example.com"},
                                       {"meet me at noon", none},
                                       {"localhost colon eight zero eight zero", none},
                                       {"h t t p colon slash slash my site dot com", "http://mysite.com"},
                                       {"e mail dot com", "email.com"},
                                       {"this dot that", none},
                                       {"John Dot Smith at Example Dot COM", "John.Smith@Example.COM"},
                                       {"my dash site dot co dot u k", "my-site.co.uk"},
                                       {"first underscore last at mail dot com", "first_last@mail.com"},
                                       {"one two three at mail dot com", "123@mail.com"},
                                       {"İ at example dot com", "İ@example.com"},
                                   });
}

TEST(ItnElectronicClass, SpanEntryNeedsTheAddressToFillTheSpan) {
    expectTable(electronic::parse_span, {
                                            {"example dot com", "example.com"},
                                            {"john dot smith at example dot com", "john.smith@example.com"},
                                            {"j o h n at example dot com", "j0hn@example.com"},
                                            {"g mail dot com", "gmail.com"},
                                            {"w w w dot example dot com", "www.example.com"},
                                            {"HTTPS COLON SLASH SLASH Example DOT com", "https://Example.com"},
                                            {"example dot com today", none},
                                            {"visit example dot com", none},
                                            {"please visit example dot com today for details", none},
                                            {"example dot com is great", none},
                                            {"i am at example dot com", none},
                                            {"this is john at example dot com", none},
                                            {"john at example dot com for", none},
                                        });
}

TEST(ItnElectronicClass, HostReader) {
    EXPECT_EQ(electronic::parse_domain_part_with_case("alpha dot beta"), "alpha.beta");
    // A single letter is glued to the word after it, giving gmail instead of two pieces.
    EXPECT_EQ(electronic::parse_domain_part_with_case("g mail dot beta"), "gmail.beta");
    EXPECT_EQ(electronic::parse_domain_part_with_case("alpha dot beta is great"), "alpha.beta is great");
    // Text that is not read as a host comes back as it was, so a caller has to compare it with the
    // input to notice the refusal.
    EXPECT_EQ(electronic::parse_domain_part_with_case("this dot that"), "this dot that");
    // Number words turn into digits inside a host, while the capital X survives.
    EXPECT_EQ(electronic::parse_domain_part_with_case("X dot one"), "X.1");
    EXPECT_EQ(electronic::parse_domain_part_with_case(""), "");
}

}  // namespace
}  // namespace textnorm::itn::en

/*
 * Checks the fixed abbreviations and the reading of words that contain symbols or digits. The
 * whitelist has two entries: one for a text that is the abbreviation alone, and a stricter one for
 * spans. The word reader says symbols by name and digits singly, and gives nothing for plain
 * words, so these pass through unchanged.
 */
#include "sidecar/native/text_processing/src/tn/en/whitelist.hpp"
#include "sidecar/native/text_processing/src/tn/en/word.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

namespace textnorm::tn::en {
namespace {

using itn::en::testing::expectTable;
using itn::en::testing::none;

// The size check makes a lost or added entry show up, so the number must change together with the
// table. Matching is by exact case after trimming: "Dr." is known, "dr." and "DR." are not. Dotted
// capitals need no entry, but they need at least two letters, each followed by a dot.
TEST(TnWhitelistClass, Table) {
    EXPECT_EQ(whitelist::WHITELIST().size(), 41U);
    expectTable(whitelist::parse, {
                                      {"Dr.", "doctor"},
                                      {"Dr", "doctor"},
                                      {" Mrs. ", "misses"},
                                      {"St", "saint"},
                                      {"e.g.", "for example"},
                                      {"etc.", "et cetera"},
                                      {"lbs.", "pounds"},
                                      {"in.", "inches"},
                                      {"No.", "number"},
                                      {"tv", "TV"},
                                      {"401(k)", "four oh one k"},
                                      {"dr.", none},
                                      {"DR.", none},
                                      {"TV", none},
                                      {"Dr.  Smith", none},
                                      // Dotted capitals.
                                      {"U.S.A.", "USA"},
                                      {"U. S.", "US"},
                                      {"J.R.R.", "JRR"},
                                      {"A.", none},
                                      {"U.s.", none},
                                      {"U.SA.", none},
                                      {"U S", none},
                                      {"", none},
                                  });
    // The merge itself only drops dots and blanks and checks nothing. "A B" passes here although
    // parse refuses "U S", so the pattern must be checked before merging.
    EXPECT_EQ(whitelist::merge_initials("..A..B.."), "AB");
    EXPECT_EQ(whitelist::merge_initials("A B"), "AB");
}

// Inside a sentence "in." may just be its last word and "No." a plain answer, so neither is
// expanded alone here, though parse does so. "No." needs digits after it: "No. I" and "No. five"
// are refused.
TEST(TnWhitelistClass, SpanEntryReadsInAndNoOnlyWithTheirNumber) {
    expectTable(whitelist::parse_span, {
                                           {"in.", none},
                                           {"No.", none},
                                           {"No. 5", "number five"},
                                           {"No.5", "number five"},
                                           {"No. 1,000", "number one thousand"},
                                           {"No. I", none},
                                           {"No. five", none},
                                           {"Dr.", "doctor"},
                                           {"e.g.", "for example"},
                                           {"U.S.", "US"},
                                       });
}

// Each symbol is said separately, hence "plus plus", and digits are said singly: "iPhone15" ends
// in "one five", where the serial reader would say a two-digit number. Hyphens and dots do not
// count as symbols, so "e-mail" and "a.b" give nothing. A blank, even a no-break one, refuses the
// text. "and/or" is an exception in all three spellings, while "this/that" gets its "slash".
TEST(TnWordClass, Table) {
    expectTable(word::parse,
                {
                    {"AT&T", "AT and T"},
                    {"R&D", "R and D"},
                    {"A++", "A plus plus"},
                    {"A/B", "A slash B"},
                    {"#1", "hash one"},
                    {"x^2", "x circumflex two"},
                    {"mp3", "mp three"},
                    {"b2b", "b two b"},
                    {"iPhone15", "iPhone one five"},
                    {"5\u00B0", "five degree"},
                    {"a_b~c|d", "a underscore b tilde c vertical bar d"},
                    {"\u20AC\u00A3\u00A5\u20A9", "euro pound yen won"},
                    {"x\u2122\u00AE\u00A9\u00A7\u00BA", "x trademark registered trademark copyright section degree"},
                    {"a=b*c@d", "a equal sign b asterisk c at d"},
                    {"%$", "percent dollar"},
                    {"this/that", "this slash that"},
                    {"MP3", none},
                    {"hello", none},
                    {"123", none},
                    {"e-mail", none},
                    {"COVID-19", none},
                    {"a.b", none},
                    {"x y", none},
                    {"x\u00A0y", none},
                    {"and/or", none},
                    {"AND/OR", none},
                    {"And/Or", none},
                    {"caf\u00E9", none},
                    {"", none},
                });
}

}  // namespace
}  // namespace textnorm::tn::en

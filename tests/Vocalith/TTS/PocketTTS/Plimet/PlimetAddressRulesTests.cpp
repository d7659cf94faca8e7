/*
 * Feeds short texts through the whole rewriter and compares the spoken form, for addresses, dates,
 * abbreviations, stretched letters and symbols. The texts go in as UTF-8, are turned into scalars
 * for rewriteText and come back as a UTF-8 string. A second test asks the table of top-level
 * domains directly, since a dotted word is read as an address or left alone partly by its last
 * label.
 */
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetScalar.hpp"
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetTextRewriter.hpp"
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetTopLevelDomains.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

std::string rewrittenWords(std::string_view text) {
  return PlimetTextRewriter::rewriteText(PlimetScalar::fromUTF8(text));
}

TEST(PlimetAddressRulesTests, AddressesDatesAbbreviationsAndSymbols) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases{
      {"2024-05-17", "2024-05-17"},
      {"17-05-2024", "17-05-2024"},
      {"555-123-4567", "555 123 4 5 6 7"},
      {"555-123-4567.", "555 123 4 5 6 7."},
      {"12_34_56", "12 underscore 34 underscore 56"},
      {"12--34", "12--34"},
      {"john.doe+news@mail.example.co.uk", "john dot doe plus news at mail dot example dot co dot U-K"},
      {"a_b@my-host.example.com.", "a underscore b at my dash host dot example dot com."},
      {"me@home", "me at home"},
      {"https://www.example.com/docs", "H-T-T-P-S colon slash slash W-W-W dot example dot com slash docs"},
      {"http://example.org", "H-T-T-P colon slash slash example dot org"},
      {"example.com,", "example dot com,"},
      {"www.example.zzzq", "www.example.zzzq"},
      {"first.It", "first.It"},
      {"first.it", "first dot I-T"},
      {"first.IT", "first dot I-T"},
      {"www.news.Com", "W-W-W dot news dot Com"},
      {"http://news.Com", "H-T-T-P colon slash slash news dot Com"},
      {"Lt Col.", "Lieutenant Colonel."},
      {"Lt. Col.", "Lieutenant Colonel"},
      {"Jan. vs. Thurs.", "January versus Thursday"},
      {"Sgt Capt.", "Sergeant Captain"},
      {"w/o w/ W/o", "without with Without"},
      {"ed.,", "edition,"},
      {"sooooo", "so"},
      {"Ohhhh!", "Oh!"},
      {"yaaay", "yay"},
      {"SOOO", "SOOO"},
      {"good", "good"},
      {"brrrr", "brrrr"},
      {"yes/no", "yes no"},
      {"and/or.", "and or."},
      {"mi/hr", "mi/hr"},
      {"km/h", "km/h"},
      {"a/b", "a/b"},
      {"a+b", "a plus b"},
      {"C++", "C plus plus"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrittenWords(c.text), c.expected) << c.text;
}

TEST(PlimetAddressRulesTests, KnownTopLevelDomains) {
  for (std::u32string_view known : {U"COM", U"com", U"UK", U"Uk", U"XN--P1AI", U"xn--p1ai", U"ORG"})
    EXPECT_TRUE(PlimetTopLevelDomains::contains(known)) << PlimetScalar::toUTF8(known);
  // A label is looked up whole and in its encoded form: "CO.UK" holds two labels, "C0M" has a
  // zero, and the Cyrillic name is absent although its "xn--" spelling is known.
  for (std::u32string_view unknown : {U"ZZZQ", U"", U"\u0440\u0444", U"CO.UK", U"C0M"})
    EXPECT_FALSE(PlimetTopLevelDomains::contains(unknown)) << PlimetScalar::toUTF8(unknown);
}

}  // namespace
}  // namespace vocalith

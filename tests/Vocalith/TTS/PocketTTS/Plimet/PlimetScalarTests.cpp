/*
 * Covers the scalar helpers under the rewriter: conversion to and from UTF-8, splitting, trimming
 * and character classes, along with the appender that builds output text. The appender's buffer is
 * public, so tests set or read it directly; what a push does depends on how that buffer ends. The
 * last test takes in the rewriter's own word helpers, which part a word from its closing
 * punctuation and spell out digits.
 */
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetScalar.hpp"
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetTextRewriter.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

std::u32string scalarsOf(std::string_view utf8) { return PlimetScalar::fromUTF8(utf8); }
std::string textOf(std::u32string_view scalars) { return PlimetScalar::toUTF8(scalars); }

TEST(PlimetScalarTests, PushTidiesBeforeFullStopsAndCommas) {
  struct Case {
    std::string buffer;
    char32_t pushed;
    std::string expected;
  };
  // A full stop or comma first strips loose punctuation and spaces from the end of the buffer:
  // "word )! " shrinks to "word" before "." is added. "%" and a "$" after a digit carry meaning
  // and stay, as do the marks in "a # & ' + @".
  const std::vector<Case> cases{
      {"word (", U',', "word,"},
      {"word )! ", U'.', "word."},
      {"5% ", U',', "5%,"},
      {"5$", U',', "5$,"},
      {"x $", U',', "x,"},       // a "$" not after a digit is stray
      {"$", U'.', "."},          // a lone "$" has no digit before it
      {") ] - ", U'.', "."},     // only punctuation and whitespace: emptied first
      {"say \"", U'.', "say \"."},
      {"a # & ' + @", U',', "a # & ' + @,"},
      {"a-", U'x', "a-x"},      // other scalars never tidy
  };
  for (const Case& c : cases) {
    PlimetStringAppender appender{scalarsOf(c.buffer)};
    appender.push(c.pushed);
    EXPECT_EQ(textOf(appender.scalars), c.expected) << c.buffer;
  }
  PlimetStringAppender appender;
  // The string goes through the same tidying as single pushes. At the final "." the buffer is "one
  // ( two ) ", which is cut back to "one ( two"; the earlier bracket stays because tidying stops
  // at the first character worth keeping.
  appender.pushString(std::string_view("one ( two ) ."));
  EXPECT_EQ(textOf(appender.scalars), "one ( two.");
}

TEST(PlimetScalarTests, PushWhitespaceAddsOneSpaceAfterText) {
  PlimetStringAppender appender;
  // Nothing is added to an empty buffer, so output never opens with a space from here.
  appender.pushWhitespace();
  EXPECT_TRUE(appender.scalars.empty());
  appender.pushString(std::string_view("a"));
  appender.pushWhitespace();
  appender.pushWhitespace();
  EXPECT_EQ(textOf(appender.scalars), "a ");
  appender.scalars = scalarsOf("a\u00A0");  // any White_Space counts
  appender.pushWhitespace();
  EXPECT_EQ(textOf(appender.scalars), "a\u00A0");
}

TEST(PlimetScalarTests, BufferEndings) {
  struct Case {
    std::string buffer;
    // The expected answers of endsWithN, endsWithOne and endsWithSpacedDigit, in that order.
    bool n, one, spacedDigit;
  };
  // The "n" and the "1" must stand alone: "an" and "21" fail, as does ".1", the tail of a decimal.
  // A minus is allowed, so "-1" counts as one, and "N" may carry a single full stop but not two. A
  // spaced digit needs at least one space after it, so "7" fails and "7  " passes.
  const std::vector<Case> cases{
      {"n", true, false, false},    {"go N.", true, false, false}, {"an", false, false, false},
      {"n..", false, false, false}, {"\u00E9n", false, false, false},
      {"1", false, true, false},    {"-1", false, true, false},    {"1 ", false, true, true},
      {"21", false, false, false},  {".1", false, false, false},   {",1", false, false, false},
      {"7  ", false, false, true},  {"7", false, false, false},    {"", false, false, false},
  };
  for (const Case& c : cases) {
    PlimetStringAppender appender{scalarsOf(c.buffer)};
    EXPECT_EQ(appender.endsWithN(), c.n) << c.buffer;
    EXPECT_EQ(appender.endsWithOne(), c.one) << c.buffer;
    EXPECT_EQ(appender.endsWithSpacedDigit(), c.spacedDigit) << c.buffer;
  }
}

TEST(PlimetScalarTests, SplittingAndTrimming) {
  // split keeps the empty pieces between and around separators, so an empty text gives one empty
  // piece; splitWhitespace drops them and can give an empty list.
  EXPECT_EQ(PlimetScalar::split(U"a  b", U' '), (std::vector<std::u32string>{U"a", U"", U"b"}));
  EXPECT_EQ(PlimetScalar::split(U"", U' '), (std::vector<std::u32string>{U""}));
  EXPECT_EQ(PlimetScalar::split(U" a ", U' '), (std::vector<std::u32string>{U"", U"a", U""}));
  EXPECT_EQ(PlimetScalar::splitWhitespace(U"\u2003a\nb\u3000 c "), (std::vector<std::u32string>{U"a", U"b", U"c"}));
  EXPECT_TRUE(PlimetScalar::splitWhitespace(U" \t ").empty());
  EXPECT_EQ(PlimetScalar::trimWhitespace(U"\u0085 a b\u2028"), U"a b");
  EXPECT_EQ(PlimetScalar::trimWhitespace(U"   "), U"");
  EXPECT_EQ(PlimetScalar::ascii(U"ab~"), "ab~");
  EXPECT_FALSE(PlimetScalar::ascii(U"ab\u00E9").has_value());
}

// Every encoded length at its edges, and values that are no scalars, as the Unicode library writes them.
TEST(PlimetScalarTests, ToUTF8AgreesWithTheUnicodeLibrary) {
  // 0x7F and 0x80 lie either side of the step from one byte to two, 0x7FF and 0x800 from two to
  // three, 0xFFFF and 0x10000 from three to four. The surrogates and 0x110000 are given as numbers
  // because a string literal cannot name them.
  const std::u32string cases[] = {
      U"", U"plain", std::u32string{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF},
      std::u32string{U'a', 0xD800, U'b'}, std::u32string{0xDFFF}, std::u32string{U'a', 0x110000}};
  for (const std::u32string& scalars : cases) {
    EXPECT_EQ(PlimetScalar::toUTF8(scalars), platform::unicode::utf8(scalars)) << scalars.size();
  }
  // Fixed text as well, so that the two converters cannot pass by sharing a mistake.
  EXPECT_EQ(PlimetScalar::toUTF8(std::u32string{0xE9, 0x20AC, 0x1F600}), "\u00E9\u20AC\U0001F600");
}

TEST(PlimetScalarTests, AlphanumericCoversLettersAndNumberCategories) {
  // Beyond plain letters and digits these are an Arabic-Indic digit, a Roman numeral, a fraction
  // and an ideograph; the combining accent below is a mark and does not count.
  for (char32_t yes : {U'a', U'Z', U'5', U'\u00E9', U'\u0661', U'\u2167', U'\u00BD', U'\u4E94'})
    EXPECT_TRUE(PlimetScalar::isAlphanumeric(yes)) << static_cast<uint32_t>(yes);
  for (char32_t no : {U' ', U'-', U'_', U'\u0301', U'\u20AC', U'\uFFFD', U')'})
    EXPECT_FALSE(PlimetScalar::isAlphanumeric(no)) << static_cast<uint32_t>(no);
}

TEST(PlimetScalarTests, SuffixSplitAndSpelling) {
  using PlimetTextRewriter::splitSuffix;
  struct Case {
    std::u32string word, body, suffix;
  };
  const std::vector<Case> cases{
      {U"why?!", U"why", U"?!"}, {U"...", U"", U"..."}, {U"3.5", U"3.5", U""},
      {U"end\u2026", U"end", U"\u2026"}, {U"a)", U"a)", U""}, {U"", U"", U""},
  };
  for (const Case& c : cases) {
    auto split = splitSuffix(c.word);
    EXPECT_EQ(split.body, c.body) << textOf(c.word);
    EXPECT_EQ(split.suffix, c.suffix) << textOf(c.word);
  }
  // An empty word has an empty suffix, which differs from ".a", where no suffix is returned at
  // all.
  EXPECT_EQ(PlimetTextRewriter::suffix(U""), U"");
  EXPECT_EQ(PlimetTextRewriter::suffix(U";:"), U";:");
  EXPECT_FALSE(PlimetTextRewriter::suffix(U".a").has_value());
  EXPECT_EQ(textOf(PlimetTextRewriter::spell(U"0-7X")), "zero seven X");
  EXPECT_EQ(textOf(PlimetTextRewriter::spell(U"-")), "");
}

}  // namespace
}  // namespace vocalith

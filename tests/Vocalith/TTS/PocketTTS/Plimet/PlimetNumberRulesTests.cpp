/*
 * Checks how numbers are spoken, first through the whole rewriter and then on its parts:
 * numberWords, the plain digitRun and the DigitRunScanner that remembers what it has read. The
 * scanner has to give the plain scan's answers while reading far fewer words, so one test compares
 * the two and another counts reads. A scanner carries its memory from one start to the next and is
 * used here with a single word list, walked forwards.
 */
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetScalar.hpp"
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetTextRewriter.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vocalith {
namespace {

std::string rewrittenNumbers(std::string_view text) {
  return PlimetTextRewriter::rewriteText(PlimetScalar::fromUTF8(text));
}

TEST(PlimetNumberRulesTests, SpokenNumbersMoneyAndDigitGroups) {
  struct Case {
    std::string text, expected;
  };
  // Rows sit on both sides of a boundary. 1900 and 2099 stay digits as years, while 1899 and 2100
  // are split into thousands. 999,999,999,999 is spoken and 1,000,000,000,000 is left alone.
  // "10-20" rises and becomes "10 to 20", "20-10" does not, and "1990-95" still counts as a range
  // although 95 is less than 1990.
  const std::vector<Case> cases{
      {"512", "512"},
      {"2024", "2024"},
      {"1900 2099", "1900 2099"},
      {"1899", "1 thousand 899"},
      {"2100", "2 thousand 100"},
      {"1,000", "1 thousand"},
      {"12,345", "12 thousand 345"},
      {"1,000,001", "1 million 1"},
      {"5,000,000,000", "5 billion"},
      {"999,999,999,999", "999 billion 999 million 999 thousand 999"},
      {"1,000,000,000,000", "1,000,000,000,000"},
      {"3.14", "3 point 14"},
      {"0.05", "0 point 05"},
      {"-1,500", "minus 1 thousand 500"},
      {"it was 1,500.", "it was 1 thousand 500."},
      {"3.14.15", "3.14.15"},
      {"007", "zero zero seven"},
      {"0", "0"},
      {"10-20", "10 to 20"},
      {"20-10", "20-10"},
      {"5-10", "5-10"},
      {"1990-95", "1990 to 95"},
      {"1990-2005", "1990 to 2005"},
      {"2005-1990", "2005-1990"},
      {"12345-strong", "12 thousand 345-strong"},
      {"$5", "5 dollars"},
      {"5$", "5 dollars"},
      {"$1.50", "1 dollar and 50 cents"},
      {"$0.99", "99 cents"},
      {"$5.00", "5 dollars"},
      {"\u20AC1.01", "1 euro and 1 cents"},
      {"$1,234.50", "1 thousand 234 dollars and 50 cents"},
      {"99\u00A2", "99 cents"},
      {"1\u00A2", "1 cent"},
      {"-$5", "minus 5 dollars"},
      {"$2.5bn", "2 point 5 billion dollars"},
      {"$5k", "5 thousand dollars"},
      {"\u00A33m", "3 million pounds"},
      {"\u00A5100", "100 yen"},
      {"$3 million.", "3 million dollars."},
      {"555 123 4567", "five five five, one two three, four five six seven"},
      {"+44 20 7946", "plus four four, two zero, seven nine four six"},
      {"123 456", "123 456"},
      {"0800 123", "zero eight zero zero, one two three"},
      {"1990 2000 2010", "1990 2000 2010"},
      {"call 555 123 4567. Now", "call five five five, one two three, four five six seven. Now"},
      {"ending in -4242", "ending in four two four two"},
      {"Ends in -42X.", "Ends in four two X."},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrittenNumbers(c.text), c.expected) << c.text;
}

TEST(PlimetNumberRulesTests, NumberWordsStopsAtItsLimitWithoutOverflow) {
  using PlimetTextRewriter::numberWords;
  // The large values catch arithmetic that wraps: 18446744073709551617 is 2^64 + 1 and would come
  // out as 1 in 64 unsigned bits, and 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds. 1000000000000 is the first value past the spoken range.
  for (std::u32string_view none : {U"1000000000000", U"99999999999999999999", U"-18446744073709551617",
                                   U"9223372036854775808", U"", U"-", U",", U"01", U"1a", U"3.14.15"}) {
    EXPECT_FALSE(numberWords(none).has_value()) << PlimetScalar::toUTF8(none);
  }
  // The comma between digit groups belongs to the number, while the trailing one is handed back
  // apart so that the caller can put it after the words.
  auto spoken = numberWords(U"1,000,");
  ASSERT_TRUE(spoken.has_value());
  EXPECT_EQ(spoken->text, U"1 thousand");
  EXPECT_EQ(spoken->punctuation, U",");
}

// The scanner remembers a rejected run; it must agree with the plain scan at every start.
TEST(PlimetNumberRulesTests, RememberedDigitRunsMatchThePlainScan) {
  const std::vector<std::u32string> vocabulary{U"1999", U"2005", U"2010.", U"+44",  U"0800", U"123", U"12",
                                               U"AB1",  U"x",    U"5,",    U"",     U"+",    U"ABC", U"123456789"};
  // A fixed seed makes the same word lists on each run, so the trial and index in a failure
  // message are enough to find the case again.
  std::mt19937 random(7);
  for (int trial = 0; trial < 400; ++trial) {
    PlimetTextRewriter::Words words(1 + random() % 24);
    for (auto& word : words) word = vocabulary[random() % vocabulary.size()];
    // One scanner serves the whole trial; a fresh one at each start would have nothing remembered
    // to get wrong.
    PlimetTextRewriter::DigitRunScanner scanner;
    size_t i = 0;
    while (i < words.size()) {
      auto remembered = scanner.digitRun(words, i);
      auto plain = PlimetTextRewriter::digitRun(words, i);
      // This has to be an ASSERT: the lines below dereference both results after testing just the
      // plain one.
      ASSERT_EQ(remembered.has_value(), plain.has_value()) << trial << " at " << i;
      if (plain) {
        EXPECT_EQ(remembered->text, plain->text);
        EXPECT_EQ(remembered->words, plain->words);
      }
      // After a run the walk jumps past it about half the time; otherwise it moves one or two
      // words, so that later starts also fall inside runs already seen.
      i += (plain && random() % 2 == 0) ? plain->words : 1 + random() % 2;
    }
  }
}

// A walk over long runs, as the rewriter makes it, reads each word a bounded number of times.
TEST(PlimetNumberRulesTests, DigitRunWalkReadsEachWordOnce) {
  const std::vector<std::vector<std::u32string_view>> patterns{
      {U"1999", U"2001"}, {U"123", U"456"}, {U"AB", U"CD"}, {U"2001", U"x"}};
  for (const auto& pattern : patterns) {
    PlimetTextRewriter::Words words;
    for (size_t k = 0; k < 2000; ++k) words.push_back(pattern[k % pattern.size()]);
    PlimetTextRewriter::DigitRunScanner scanner;
    for (size_t i = 0; i < words.size();) {
      auto run = scanner.digitRun(words, i);
      i += run ? run->words : 1;
    }
    // For 2000 words the limit is 4000 reads. Reading on to the end of the list from each start
    // would take 2000 + 1999 + ... + 1, about two million.
    EXPECT_LE(scanner.wordsRead(), 2 * words.size()) << PlimetScalar::toUTF8(pattern[0]);
  }
}

TEST(PlimetNumberRulesTests, LongListOfYearsStaysDigits) {
  std::string years;
  // Builds 20000 years in a row, one long candidate for a digit group that must come back
  // unchanged.
  for (int k = 0; k < 20000; ++k) years += k == 0 ? "1999" : " 2001";
  EXPECT_EQ(rewrittenNumbers(years), years);
}

}  // namespace
}  // namespace vocalith

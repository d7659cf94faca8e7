/*
 * Checks the text preparation from end to end: normalize replaces special characters and then
 * applies the rewriter, and prepareTextPrompt turns text into a prompt with a capital, closing
 * punctuation and a number of frames to run after the end. The table of folded letters is also
 * tested directly. A final test strings random pieces together and passes the normalized result on
 * to prepareTextPrompt, looking just at whether the text stays valid UTF-8.
 */
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetTextNormalizer.hpp"

#include "Vocalith/Shared/TextUtils.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vocalith {
namespace {

TEST(PlimetTextNormalizerTests, CharacterPassThenRewriter) {
  struct Case {
    std::string text, expected;
  };
  // A symbol is read by what stands before it. The degree sign gives "Number" after a lone "N",
  // "degree" after a lone 1 and "degrees" after 21; a superscript with no base is a plain digit. A
  // half star ends its run, so an empty star after it is counted afresh as "0 out of 1 stars". The
  // literal with "\xff" is split because the escape would otherwise swallow the "b", and the text
  // with a zero byte needs its length given.
  const std::vector<Case> cases{
      {"", ""},
      {" \t\n ", ""},
      {"\u201CHi\u201D \u2018there\u2019 5\u2032 \u00ABoui\u00BB ok", "\"Hi\" 'there' 5' \"oui\" ok"},
      {"a\u2013b\u2014c\u2011d\u2010e", "a b c-d-e"},
      {"caf\u00E9 \u0101 \u00FF \u00CC \u212A \u212B", "caf\u00E9 a y I K \u212B"},
      {"\u2605\u2605\u2605\u2606\u2606", "3 out of 5 stars"},
      {"\u2606", "0 out of 1 stars"},
      {"\u2605", "1 stars"},
      {"\u2605\u2605\u2605\u2605", "4 stars"},
      {"\u2605\u2605\u2605\u2606\u00BD", "3 point 5 out of 5 stars"},
      {"\u2605\u2605\u00BD\u2606", "2 point 5 stars 0 out of 1 stars"},
      {"N\u00B05", "Number 5"},
      {"n.\u00BA 3", "number 3"},
      {"an\u00B0", "an degrees"},
      {"25\u00B0C", "25 degrees Celsius"},
      {"1\u00B0C", "1 degree Celsius"},
      {"-1\u00B0F.", "minus 1 degree Fahrenheit."},
      {"21\u00B0C", "21 degrees Celsius"},
      {"25\u00B0Cx", "25 degrees Cx"},
      {"x\u00B2", "x squared"},
      {"(a)\u00B3", ", a, cubed"},
      {"2\u2075", "2 to the power of 5"},
      {"\u00B2", "2"},
      {"a \u00B2", "a 2"},
      {"H\u2082O", "H2O"},
      {"\u03B1 \u03A9 \u03C2", "alpha omega sigma"},
      {"3\u00D74 \u2264 x", "3 times 4 less than or equal to x"},
      {"*5 is ~3", "star 5 is about 3"},
      {"a*5", "a 5"},
      {"\u00B12", "plus or minus 2"},
      {"I \u2764\uFE0F you", "I love you"},
      {"a\u2022b [c]", "a b c"},
      {"5 \u20AC", "5 euros"},
      {"5 \u20AC5", "5 5 euros"},
      {"x=1", "x equals 1"},
      {"wait\u2026 ok", "wait. ok"},
      {"10:30", "10:30"},
      {"Note: this", "Note, this"},
      {"see (this).", "see, this."},
      {"a; b", "a, b"},
      {":x", ", x"},
      {"hi \U0001F600\U0001F600\U0001F600 there", "hi there"},
      {"a\u200Db", "a b"},
      {"He said \"go.\"", "He said \"go."},
      {"'Yes.'", "'Yes."},
      {"rock'", "rock'"},
      {"a\xff" "b", "a\uFFFD" "b"},
      {"\xC3", "\uFFFD"},
      {std::string("a\0b", 3), "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(PlimetTextNormalizer::normalize(c.text), c.expected) << c.text;
}

TEST(PlimetTextNormalizerTests, FoldsFollowTheCanonicalDecomposition) {
  const auto& folds = PlimetCharTables::folds();
  struct Case {
    char32_t scalar;
    char32_t fold;  // 0: not folded
  };
  // The Kelvin sign decomposes to a plain K and is folded, but the Angstrom sign decomposes to
  // another accented letter and is not. Letters such as U+00E9 are left out although they
  // decompose, and U+00C6, U+00D8 and U+00DF have no decomposition to follow.
  const std::vector<Case> cases{
      {0x212A, U'K'}, {0x212B, 0},     {0x00E9, 0},     {0x00C0, 0},     {0x00FC, 0},     {0x00CC, U'I'},
      {0x00D2, U'O'}, {0x00DD, U'Y'},  {0x00EC, U'i'},  {0x00F2, U'o'},  {0x00FD, U'y'},  {0x00FF, U'y'},
      {0x0100, U'A'}, {0x1EF9, U'y'},  {0x00C6, 0},     {0x00D8, 0},     {0x0041, 0},     {0x00DF, 0},
  };
  for (const Case& c : cases) {
    auto found = folds.find(c.scalar);
    if (c.fold == 0) {
      EXPECT_EQ(found, folds.end()) << std::hex << static_cast<uint32_t>(c.scalar);
    } else {
      // Stops the test here if the letter is missing, since the next line dereferences the
      // iterator.
      ASSERT_NE(found, folds.end()) << std::hex << static_cast<uint32_t>(c.scalar);
      EXPECT_EQ(found->second, c.fold);
    }
  }
}

TEST(PlimetTextNormalizerTests, PreparedPrompts) {
  struct Case {
    std::string text, expected;
    int frames;
  };
  // Prompts of up to four words, empty ones included, get 3 frames; the row with five gets 1.
  // Capitalising can lengthen the text, as the sharp s becomes "SS". Closing punctuation is added
  // where there is none, but an empty prompt stays empty.
  const std::vector<Case> cases{
      {"one two three four", "One two three four.", 3},
      {"one two three four five", "One two three four five.", 1},
      {"  one\ntwo\u2003three  ", "One two three.", 3},
      {"", "", 3},
      {" \n ", "", 3},
      {"\u00DFtest", "SStest.", 3},
      {"why?", "Why?", 3},
      {"ends in 7", "Ends in 7.", 3},
      {"\u00E9t\u00E9", "\u00C9t\u00E9.", 3},
  };
  for (const Case& c : cases) {
    auto prompt = PlimetTextNormalizer::prepareTextPrompt(c.text);
    EXPECT_EQ(prompt.text, c.expected) << c.text;
    EXPECT_EQ(prompt.framesAfterEos, c.frames) << c.text;
  }
}

}  // namespace
}  // namespace vocalith

namespace vocalith {
namespace {

// Hostile text built from the pieces the rules look at, with broken UTF-8 among them: the result
// is always valid UTF-8 and preparing it never fails.
TEST(PlimetTextNormalizerTests, HostileMixturesGiveValidText) {
  // The broken pieces lack their last bytes, and no piece begins with a continuation byte, so
  // joining them never repairs one by accident. The zero byte is built by count because a plain
  // literal would end before it.
  const std::vector<std::string> pieces{
      "1", "0", "9", "2024", "-", "_", ".", ",", "$", "\u20AC", "\u00A2", "k", "bn", "N", "n", "\u00B0", "\u00BA",
      "C", "\u00B2", "\u2075", "\u2605", "\u2606", "\u00BD", "@", "+", "/", ":", "(", ")", " ", "  ", "\n", "\xff",
      "\xC3", "\xE2\x98", "\xF0\x9F\x98\x80", "\uFE0F", "\u2764", "www", "https://", "o", "oo", "Lt", "Col",
      "in", "ending", "\u201C", "\u2019", "*", "~", "=", "\u2026", std::string(1, '\0'), "\u00E9", "\u0101"};
  std::mt19937 random(11);
  for (int trial = 0; trial < 3000; ++trial) {
    std::string text;
    // Joins 1 to 30 pieces; n is drawn once, before the loop starts.
    for (int k = 0, n = 1 + static_cast<int>(random() % 30); k < n; ++k) text += pieces[random() % pieces.size()];
    std::string normalized = PlimetTextNormalizer::normalize(text);
    // Checked before the prompt is prepared, so a failure shows which of the two steps broke the
    // text.
    ASSERT_TRUE(isValidUTF8(normalized)) << text;
    auto prompt = PlimetTextNormalizer::prepareTextPrompt(normalized);
    ASSERT_TRUE(isValidUTF8(prompt.text)) << text;
  }
}

}  // namespace
}  // namespace vocalith

#include "Vocalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "platform/unicode/Regex.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

using vocalith::EnglishInitialisms;
using vocalith::EnglishTextNormalizer;

// The library's stand-in that hands every text back as it came: the own rules then run.
std::optional<std::string> unchangedByGrammar(const std::string& text) { return text; }
std::optional<std::string> noGrammarResult(const std::string&) { return std::nullopt; }

std::string normalizedWithoutGrammar(std::string_view text) {
    return EnglishTextNormalizer::normalizeForFrontend(text, unchangedByGrammar);
}

TEST(EnglishTextNormalizer, SpellsNumberFormsWhenTheGrammarLeavesTheTextAlone) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"at 3:05 pm", "at three oh five p m"},
        {"12:00 AM", "twelve o'clock a m"},
        {"at 7:30 a.m. sharp", "at seven thirty a m sharp"},
        {"the 1980s", "the nineteen eighties"},
        {"'80s", "eighties"},
        {"1900s", "nineteen hundreds"},
        {"the 2020s", "the twenty twenties"},
        {"00s", "00s"},
        {"1985s", "1985s"},
        {"3.14", "three point one four"},
        {"21st", "twenty first"},
        {"the 12th and 2nd", "the twelfth and second"},
        {"21th", "21th"},
        {"11st", "11st"},
        {"007", "zero zero seven"},
        {"1984", "nineteen eighty four"},
        {"2150", "two thousand one hundred fifty"},
        {"12,345", "12,345"},
        {"x2.5", "x2.5"},
        {"v1.2.3", "v1.2.3"},
        {"no numbers", "no numbers"},
        // Ill-formed UTF-8 reads as U+FFFD.
        {"\xFF 21", "\xEF\xBF\xBD twenty one"},
        // A run too long for 64 bits stays as it is.
        {std::string(30, '9'), std::string(30, '9')},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalizedWithoutGrammar(input), expected) << input;
    // No library result at all takes the same way.
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("21st", noGrammarResult), "twenty first");
}

TEST(EnglishTextNormalizer, SpellsRomanListMarkers) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"see (iv) below", "see (four) below"},
        {"see (IV) below", "see (IV) below"},
        {"(I) apples and (II) pears", "(one) apples and (two) pears"},
        {"i. first\nii. second", "one. first\ntwo. second"},
        {"  i. alone", "  one. alone"},
        {"done; x) next", "done; x) next"},
        {"a; x) and (i)", "a; ten) and (one)"},
        {"(ii) and (ii)", "(two) and (two)"},
        // The "." of a marker needs white space after it.
        {"end i.", "end i."},
        {"(xl)", "(xl)"},
        {"(iiii)", "(iiii)"},
        {"(xxxix)", "(thirty nine)"},
        {"(i) and (xxxx)", "(one) and (xxxx)"},
        {"(viiiiiii)", "(viiiiiii)"},
        {"word(iv)", "word(iv)"},
        {"(v)", "(v)"},
        {"(vi)", "(six)"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalizedWithoutGrammar(input), expected) << input;
}

TEST(EnglishTextNormalizer, ValuesRomanNumeralsUpToThirtyNine) {
    const std::vector<std::pair<std::u16string, std::optional<int>>> cases{
        {u"i", 1},
        {u"IV", 4},
        {u"ix", 9},
        {u"X", 10},
        {u"xiv", 14},
        {u"XXXIX", 39},
        {u"xxxx", std::nullopt},
        {u"IIII", std::nullopt},
        {u"VV", std::nullopt},
        {u"xl", std::nullopt},
    };
    for (const auto& [numeral, value] : cases)
        EXPECT_EQ(EnglishTextNormalizer::romanValue(numeral), value) << std::string(numeral.begin(), numeral.end());
    EXPECT_EQ(EnglishTextNormalizer::romanEnumeratorMatches(u"(iv) and (iiii); ii) and (iv)"),
              (std::vector<std::u16string>{u"iv", u"iv", u"ii"}));
}

TEST(EnglishTextNormalizer, AGrammarRewriteComesBackUntouched) {
    const auto rewrite = [](const std::string&) -> std::optional<std::string> { return "twenty one (4)"; };
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("21 (iv)", rewrite), "twenty one (4)");
    // The grammar sees the markers already spelled.
    std::string seen;
    EnglishTextNormalizer::normalizeForFrontend("(iv) 7", [&seen](const std::string& text) {
        seen = text;
        return std::optional<std::string>(text);
    });
    EXPECT_EQ(seen, "(four) 7");
    // A result canonically equal to the text counts as unchanged.
    const auto decomposed = [](const std::string&) -> std::optional<std::string> { return "cafe\xCC\x81 7"; };
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("caf\xC3\xA9 7", decomposed), "caf\xC3\xA9 seven");
}

TEST(EnglishTextNormalizer, TheLibrarysRewriteComesBackUntouched) {
    const std::string text = "I have 21 apples and 1984 pears";
    const std::optional<std::string> spoken = EnglishTextNormalizer::libraryGrammar(text);
    ASSERT_TRUE(spoken);
    EXPECT_NE(*spoken, text);
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(text), *spoken);
    // A NUL would cut the library's reading short: the own rules take the whole text instead.
    EXPECT_EQ(EnglishTextNormalizer::libraryGrammar(std::string("a\0 21", 5)), std::nullopt);
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(std::string("a\0 21", 5)), std::string("a\0 twenty one", 13));
}

TEST(EnglishTextNormalizer, ApplyHandsEveryGroupToTheTransform) {
    const platform::unicode::Regex regex(u"([a-z])(\\d)?");
    std::vector<std::vector<std::u16string>> seen;
    const std::u16string out =
        EnglishTextNormalizer::apply(regex, u"a1 b c2", [&](const std::vector<std::u16string>& groups) {
            seen.push_back(groups);
            return groups[2].empty() ? std::nullopt : std::optional<std::u16string>(u"<" + groups[0] + u">");
        });
    EXPECT_EQ(out, u"<a1> b <c2>");
    // From the last match to the first; an absent group is empty.
    EXPECT_EQ(seen,
              (std::vector<std::vector<std::u16string>>{{u"c2", u"c", u"2"}, {u"b", u"b", u""}, {u"a1", u"a", u"1"}}));
}

TEST(EnglishInitialisms, CandidatesAreTwoToFiveASCIICapitals) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"NASA", true},  {"TV", true},   {"ABCDE", true},      {"A", false},          {"ABCDEF", false},
        {"NaSA", false}, {"U.S", false}, {"\xC3\x89U", false}, {"E\xCC\x81U", false}, {"", false},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(EnglishInitialisms::isCandidate(word), expected) << word;
    EXPECT_EQ(EnglishInitialisms::letterNameOverrides(), (std::set<std::string>{"AI", "US"}));
}

}  // namespace

namespace {

TEST(EnglishTextNormalizer, ThreadsMayNormaliseAtTheSameTime) {
    const std::vector<std::string> inputs{"at 3:05 pm", "the 1980s", "(iv) x", "caf\xC3\xA9 21st", "3.14", "007"};
    std::vector<std::string> expected;
    for (const std::string& input : inputs) expected.push_back(normalizedWithoutGrammar(input));
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round)
                for (std::size_t k = 0; k < inputs.size(); ++k)
                    if (normalizedWithoutGrammar(inputs[k]) != expected[k]) ++mismatches;
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace

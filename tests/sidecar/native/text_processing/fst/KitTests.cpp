/*
 * Runs the kit grammars through the engine and the driver and compares the readings with fixed
 * tables. An expected none means that the grammar rejects the text, which differs from an accepted
 * text with an empty reading. The last test has no table for its random part: it takes the plain
 * union as the standard for the factored one.
 */
#include "sidecar/native/text_processing/src/fst/driver.hpp"
#include "sidecar/native/text_processing/src/fst/engine.hpp"
#include "tests/sidecar/native/text_processing/fst/KitGrammars.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace textnorm::fst::testing {
namespace {

constexpr auto none = std::nullopt;

TEST(FstGrammarKit, Utf8ClassAcceptsWellFormedCharactersOnly) {
    const auto copy = utf8Copy();
    // The second entry holds the edges of the encoded lengths: U+07FF is the last character of two
    // bytes, U+0800 the first of three, U+10000 the first of four. U+D7FF and U+E000 stand on
    // either side of the surrogates.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"plain ascii ~\x7F", "plain ascii ~\x7F"},
        {"\u00E9\u07FF\u0800\uD7FF\uE000\uFFFD\U00010000\U0010FFFF",
         "\u00E9\u07FF\u0800\uD7FF\uE000\uFFFD\U00010000\U0010FFFF"},
        {"\xC0\xAF", none},          // overlong
        {"\xE0\x80\xAF", none},      // overlong
        {"\xED\xA0\x80", none},      // surrogate
        {"\xF4\x90\x80\x80", none},  // above U+10FFFF
        {"\xF5\x80\x80\x80", none},
        {"a\xC3", none},  // cut short
        {"\x80", none},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(engine::apply(copy, text), expected) << text;
}

TEST(FstGrammarKit, StringMapsAndUnionsTakeTheCheapestEntry) {
    const auto words = numberWords();
    EXPECT_EQ(engine::apply(words, "one"), "uno");
    EXPECT_EQ(engine::apply(words, "two"), "2");
    EXPECT_EQ(engine::apply(words, "three"), none);
}

// Classify writes a tagged item, TagParser reads it, permute writes it out as candidates and the
// verbalizer speaks one. normalize then takes the text from classify to the spoken words in one
// call.
TEST(FstGrammarKit, TaggedWritersAndCandidateReadersMeetThroughTheDriver) {
    const auto classify = taggedNumber();
    const auto tagged = engine::apply(classify, "2");
    ASSERT_EQ(tagged, R"(num { value: "2" preserve_order: true })");
    const auto items = driver::TagParser(*tagged).fields();
    ASSERT_EQ(items.size(), 1U);
    const auto candidates = driver::permute(items);
    ASSERT_EQ(candidates.size(), 1U);
    EXPECT_EQ(engine::apply(spokenNumber(), candidates.front()), "two");
    EXPECT_EQ(driver::normalize(classify, spokenNumber(), nullptr, "3", " "), "three");
    EXPECT_EQ(driver::normalize(classify, spokenNumber(), nullptr, "x3", " "), "x3");  // rejected whole
}

TEST(FstGrammarKit, PassThroughGrammarsWriteOneItemPerRun) {
    const auto classify = passThroughClassify();
    // Spaces around and between the runs go, and a quote inside a word is copied as it is, so x"y
    // gives word: "x"y" with no escape.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"a", R"(word: "a")"},
        {"  a  b ", R"(word: "a" word: "b")"},
        {"x\"y \u00E9t\u00E9", R"(word: "x"y" word: "été")"},
        {"   ", none},
        {"", none},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(engine::apply(classify, text), expected) << text;
    const auto verbalize = passThroughVerbalize();
    EXPECT_EQ(engine::apply(verbalize, R"(word: "x"y" )"), "x\"y");
    EXPECT_EQ(engine::apply(verbalize, R"(word: "a")"), none);  // a candidate ends in a space
}

TEST(FstGrammarKit, ExceptLeavesOutTheExcludedWordsAlone) {
    const auto words = lettersExcept({"is", "was", "a"});
    // "isle" begins with an excluded word and "wa" is the start of one; both must pass. "" fails
    // because plus asks for one letter at least, "Is" because the range is lower case.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"fee", true}, {"is", false}, {"isle", true}, {"was", false}, {"wa", true},
        {"a", false},  {"an", true},  {"i", true},    {"", false},    {"Is", false},
    };
    for (const auto& [text, accepted] : cases)
        EXPECT_EQ(engine::apply(words, text), accepted ? std::optional<std::string>(text) : none) << text;
}

// A factored union reads every text as the plain union does, over seeded random alternatives whose
// leading outputs share prefixes; and the search starting it meets one arc for a shared first label.
TEST(FstGrammarKit, AFactoredUnionReadsAsThePlainUnion) {
    const std::vector<std::string> leads = {"", "w", "word", "word: ", "wx", "tag"};
    const std::vector<std::string> inputs = {"x", "y", "xy", "xx"};
    for (unsigned seed = 0; seed < 200; ++seed) {
        std::mt19937 random(seed);
        std::vector<KitAlternative> alternatives;
        const auto count = 1 + random() % 7;
        for (std::size_t k = 0; k < count; ++k) {
            // Distinct costs: no two readings of one text tie.
            alternatives.push_back({leads[random() % leads.size()], inputs[random() % inputs.size()],
                                    std::string(1, static_cast<char>('A' + k)),
                                    0.125F * static_cast<float>(k) + 0.5F * static_cast<float>(random() % 2)});
        }
        const KitUnions unions = unionsOf(alternatives);
        // No alternative reads "z" or the empty text, so there both unions must reject.
        for (const auto& text : {"x", "y", "xy", "xx", "z", ""})
            EXPECT_EQ(engine::apply(unions.factored, text), engine::apply(unions.plain, text))
                << "seed " << seed << ", text " << text;
        EXPECT_LE(unions.factoredStartArcs, unions.plainStartArcs) << "seed " << seed;
    }
    // The three leads share their first letter, so factoring leaves one arc at the start where the
    // plain union has three. For "x", "word: A" at 0.0 beats "woC" at 1.0.
    const KitUnions shared = unionsOf({{"word: ", "x", "A", 0.0F}, {"word: ", "y", "B", 0.5F}, {"wo", "x", "C", 1.0F}});
    EXPECT_EQ(shared.plainStartArcs, 3U);
    EXPECT_EQ(shared.factoredStartArcs, 1U);
    EXPECT_EQ(engine::apply(shared.factored, "x"), "word: A");
    EXPECT_EQ(engine::apply(shared.factored, "y"), "word: B");
}

}  // namespace
}  // namespace textnorm::fst::testing

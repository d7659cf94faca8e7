#include "sidecar/native/text_processing/src/fst/driver.hpp"
#include "sidecar/native/text_processing/src/fst/engine.hpp"
#include "tests/sidecar/native/text_processing/fst/KitGrammars.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace textnorm::fst::testing {
namespace {

constexpr auto none = std::nullopt;

TEST(FstGrammarKit, Utf8ClassAcceptsWellFormedCharactersOnly) {
    const auto copy = utf8Copy();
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

}  // namespace
}  // namespace textnorm::fst::testing

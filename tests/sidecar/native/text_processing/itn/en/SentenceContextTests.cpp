/*
 * Checks small word tests that judge a number by its neighbours: whether the next word names
 * something counted, whether "one" is a pronoun, whether a word opens a range and whether it names
 * a symbol. They take a single word and answer yes or no, without looking at the rest of the
 * sentence.
 */
#include "sidecar/native/text_processing/src/itn/en/sentence_context.hpp"

#include <gtest/gtest.h>
#include <string_view>
#include <utility>

namespace textnorm::itn::en {
namespace {

TEST(ItnSentenceContext, CountWordsAfterARange) {
    // A final s is neither required nor enough: "people" and "feet" count, while "this", "thanks"
    // and "bus" do not. The last rows hold the edge cases of a lone s, an empty word, an
    // apostrophe and a letter outside ASCII.
    const std::pair<std::string_view, bool> cases[] = {
        {"people", true},    {"children", true}, {"customers", true}, {"minutes", true},     {"hours", true},
        {"kilograms", true}, {"percent", true},  {"dollars", true},   {"feet", true},        {"tomorrow", false},
        {"so", false},       {"this", false},    {"is", false},       {"was", false},        {"works", false},
        {"thanks", false},   {"always", false},  {"plus", false},     {"less", false},       {"bus", false},
        {"s", false},        {"", false},        {"it's", false},     {"caf\u00e9s", false},
    };
    for (const auto& [word, counts] : cases) EXPECT_EQ(sentence_context::isCountWord(word), counts) << word;
}

TEST(ItnSentenceContext, PronounOneAndSymbolWords) {
    for (const auto word : {"no", "any", "every", "some", "each", "the", "this", "that", "which"})
        EXPECT_TRUE(sentence_context::isPronounOneBefore(word)) << word;
    // These words can stand before "one" as a real number, as in "only one", so they must not mark
    // it as a pronoun.
    for (const auto word : {"only", "about", "one", "of"})
        EXPECT_FALSE(sentence_context::isPronounOneBefore(word)) << word;
    EXPECT_TRUE(sentence_context::opensRange("from"));
    EXPECT_TRUE(sentence_context::opensRange("between"));
    EXPECT_FALSE(sentence_context::opensRange("at"));
    EXPECT_TRUE(sentence_context::isPronounOneAfter("of"));
    EXPECT_TRUE(sentence_context::isPronounOneAfter("another"));
    EXPECT_FALSE(sentence_context::isPronounOneAfter("person"));
    for (const auto word : {"plus", "minus", "hash", "dash", "slash", "star", "percent", "pipe", "equals", "dot"})
        EXPECT_TRUE(sentence_context::isSymbolWord(word)) << word;
    // The capitalised "Plus" fails although "plus" passes above, so a caller has to lowercase the
    // word first.
    for (const auto word : {"period", "comma", "hyphen", "ampersand", "Plus"})
        EXPECT_FALSE(sentence_context::isSymbolWord(word)) << word;
}

}  // namespace
}  // namespace textnorm::itn::en

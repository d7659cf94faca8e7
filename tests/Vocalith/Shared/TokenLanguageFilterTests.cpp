/*
 * Checks which writing systems a token's text is accepted for, and how a recognizer's top-K
 * candidates are narrowed to one script. The text check stands alone. The selection looks up each
 * candidate id in the vocabulary, keeps to texts that pass that check, and returns the winner with
 * its softmax probability. All calls are static, so the tests share no state.
 */
#include "Vocalith/Shared/Language.hpp"
#include "Vocalith/Shared/TokenLanguageFilter.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace {

using vocalith::Script;
using vocalith::TokenLanguageFilter;

TEST(RecognitionTokenFilter, ScriptTables) {
    struct Case {
        const char* text;
        bool latin, cyrillic, greek;
    };
    const Case cases[] = {
        {"", true, true, true},
        {" 42,.!?", true, true, true},
        {"Hello,", true, false, false},
        {"[x]", true, false, false},
        {"@[`{~\x7F", true, true, true},  // the ASCII non-letters on the table edges
        {"A", true, false, false},
        {"z", true, false, false},
        {"\u00E9\u0142\u1EA1", true, false, false},
        {"\u00A0", true, false, false},
        {"\u0250", false, false, false},  // just past Latin Extended-B
        {"\u043F\u0440\u0438\u0432\u0435\u0442", false, true, false},
        {"\u03A9", false, false, true},
        {"\u1F00", false, false, true},
        {"\u0301", true, false, true},  // combining acute: Latin and Greek accept it
        {"\u0370", false, false, true},
        {"\t", false, false, false},
        {"\x1F", false, false, false},
        {"\u00E9\x80", false, false, false},  // invalid UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::latin), c.latin) << c.text;
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::cyrillic), c.cyrillic) << c.text;
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::greek), c.greek) << c.text;
    }
}

TEST(RecognitionTokenFilter, PicksTheBestCandidateOfTheScript) {
    const std::unordered_map<int, std::string> vocabulary = {
        {1, "\u2581hello"}, {2, "\u2581\u043F\u0440\u0438\u0432\u0435\u0442"},
        {3, "\u2581"},      {4, "\u2581\u03A9"},
        {5, "42"},          {6, "\u2581Hello,"},
    };
    const std::vector<int> ids = {1, 2};
    const std::vector<float> logits = {2.0f, 3.0f};
    // Softmax of logits 2 and 3: the first gets 1 / (1 + e), about 0.269, and the second about
    // 0.731.
    const float pFirst = 1.0f / (1.0f + std::exp(1.0f));
    const float pSecond = 1.0f / (1.0f + std::exp(-1.0f));

    // Id 1 wins for Latin despite its lower logit. Its probability still counts the rejected
    // Cyrillic candidate; over the Latin matches alone it would be 1.
    auto latin = TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::latin);
    ASSERT_TRUE(latin);
    EXPECT_EQ(latin->tokenId, 1);
    EXPECT_NEAR(latin->probability, pFirst, 1e-6);
    auto cyrillic = TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::cyrillic);
    ASSERT_TRUE(cyrillic);
    EXPECT_EQ(cyrillic->tokenId, 2);
    EXPECT_NEAR(cyrillic->probability, pSecond, 1e-6);
    EXPECT_FALSE(TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::greek));

    // A bare "▁" matches every script; equal logits: the earlier candidate wins.
    const std::vector<int> tied = {3, 5};
    const std::vector<float> equal = {1.0f, 1.0f};
    EXPECT_EQ(TokenLanguageFilter::filterTopK(tied, equal, vocabulary, Script::greek)->tokenId, 3);

    // Missing ids are skipped but their logits still weigh in the softmax.
    const std::vector<int> withMissing = {99, 6};
    const std::vector<float> missingLogits = {5.0f, 1.0f};
    const auto chosen = TokenLanguageFilter::filterTopK(withMissing, missingLogits, vocabulary, Script::latin);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->tokenId, 6);
    // With logits 5 and 1 this is about 0.018; leaving out the logit of the unknown id 99 would
    // give 1.
    EXPECT_NEAR(chosen->probability, 1.0f / (1.0f + std::exp(4.0f)), 1e-6);

    // Lists of different lengths use the shorter; nothing usable gives none.
    const std::vector<int> three = {4, 1, 2};
    const std::vector<float> one = {0.5f};
    // Only id 4 has a logit to pair with, so the softmax runs over a single value and is exactly
    // 1.
    const auto greek = TokenLanguageFilter::filterTopK(three, one, vocabulary, Script::greek);
    ASSERT_TRUE(greek);
    EXPECT_EQ(greek->tokenId, 4);
    EXPECT_EQ(greek->probability, 1.0f);
    EXPECT_FALSE(TokenLanguageFilter::filterTopK({}, {}, vocabulary, Script::latin));

    // A non-finite maximum gives probability 0.
    const std::vector<float> infinite = {2.0f, INFINITY};
    // The infinite logit belongs to the Cyrillic id 2, yet it zeroes the probability of id 1: the
    // maximum is taken over the whole list, before the script is considered.
    EXPECT_EQ(TokenLanguageFilter::filterTopK(ids, infinite, vocabulary, Script::latin),
              (TokenLanguageFilter::Selection{1, 0.0f}));
}

}  // namespace

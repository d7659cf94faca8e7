/*
 * Pins the constants that the Cohere speech code is built on: window sizes in seconds and samples,
 * language codes with their token ids and prompts, and the wording of errors. The tests compare
 * them with literals, load no model and share no state. A reordered language list, a shifted token
 * id or a reworded message therefore fails here before any decoding test runs into it.
 */
#include "Vocalith/ASR/Cohere/CohereAsrConfig.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vocalith;
using CohereAsrConfig::Language;

TEST(CohereAsrConfig, WindowsFollowFromTheAudioLimits) {
    EXPECT_EQ(CohereAsrConfig::chunkHopSeconds, 30.0f);
    EXPECT_EQ(CohereAsrConfig::maxSamples,
              static_cast<int>(CohereAsrConfig::maxAudioSeconds) * CohereAsrConfig::sampleRate);
}

TEST(CohereAsrConfig, LanguagesByCodeExactly) {
    // The lookup neither folds case nor trims nor accepts longer codes: "DE", "en " and "eng" give
    // no language, and so does the empty code.
    const struct {
        const char* raw;
        std::optional<Language> language;
    } cases[] = {{"de", Language::german}, {"DE", std::nullopt},     {"eng", std::nullopt},
                 {"", std::nullopt},       {"ko", Language::korean}, {"en ", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(Language::fromRawValue(c.raw), c.language) << c.raw;

    // The order of the list is part of what is checked, not just its size; the loop below then
    // takes every code back to its own language.
    const auto& all = Language::allCases();
    ASSERT_EQ(all.size(), 14u);
    EXPECT_EQ(all[0], Language::english);
    EXPECT_EQ(all[1], Language::french);
    EXPECT_EQ(all[2], Language::german);
    for (const Language language : all) EXPECT_EQ(Language::fromRawValue(language.rawValue()), language);
    EXPECT_EQ(Language(Language::vietnamese).englishName(), "Vietnamese");
    EXPECT_EQ(Language(Language::spanish).tokenId(), 169);
}

TEST(CohereAsrConfig, PromptHoldsTheLanguageTokenTwice) {
    // Indices 4 and 5 both carry the language's token, 98 for Japanese; Arabic puts 28 at index 4.
    EXPECT_EQ(Language(Language::japanese).promptSequence(), (std::vector<int>{13764, 7, 4, 16, 98, 98, 5, 9, 11, 13}));
    EXPECT_EQ(Language(Language::arabic).promptSequence()[4], 28);
}

TEST(CohereAsrError, DescriptionIsThePrefixThenTheMessage) {
    const struct {
        CohereAsrError error;
        CohereAsrError::Case errorCase;
        const char* description;
    } cases[] = {
        {CohereAsrError::modelNotFound("m"), CohereAsrError::Case::modelNotFound, "Model not found: m"},
        {CohereAsrError::encodingFailed("m"), CohereAsrError::Case::encodingFailed, "Encoding failed: m"},
        {CohereAsrError::decodingFailed("m"), CohereAsrError::Case::decodingFailed, "Decoding failed: m"},
        {CohereAsrError::invalidInput("Audio too short to extract mel features"), CohereAsrError::Case::invalidInput,
         "Invalid input: Audio too short to extract mel features"},
        {CohereAsrError::generationFailed("m"), CohereAsrError::Case::generationFailed, "Generation failed: m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorCase(), c.errorCase);
        EXPECT_STREQ(c.error.what(), c.description);
    }
}

}  // namespace

/*
 * Fixes the sample arithmetic, the choice of punctuation tokens and the language codes with their
 * scripts, using boundary values and near misses.
 */
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/Language.hpp"

#include <gtest/gtest.h>

namespace {

using vocalith::ASRConstants;
using vocalith::Language;
using vocalith::Script;

TEST(RecognitionConstants, EncoderFramesAndMinimumSamples) {
    // Division by 1280 rounds up: 1281 samples need 2 frames, and 240000 / 1280 = 187.5 gives 188.
    const std::pair<int64_t, int64_t> frames[] = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}};
    for (const auto& [samples, expected] : frames)
        EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), expected) << samples;
    // Three tenths of a second at either rate: 0.3 * 16000 = 4800.
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(44100), 13230);
    EXPECT_EQ(ASRConstants::samplesPerEncoderFrame, 1280);
    EXPECT_EQ(ASRConstants::maxModelSamples, ASRConstants::sampleRate * 15);
}

TEST(RecognitionConstants, PunctuationTokenIdsStripAtMostOneMark) {
    const std::unordered_map<int, std::string> vocabulary = {
        {5, "\u2581."}, {6, "."},   {7, "\u2581\u2581."}, {8, "\u2581?x"}, {9, "\u3002"},
        {10, " ?"},     {11, ".."}, {12, "  !"},          {13, "\uFF01"},  {14, "\u2581 ."},
    };
    EXPECT_EQ(ASRConstants::punctuationTokenIds(vocabulary), (std::set<int>{5, 6, 9, 10, 13}));
}

TEST(RecognitionConstants, LanguagesByCodeWithTheirScripts) {
    const auto all = vocalith::allCases<Language>();
    ASSERT_EQ(all.size(), 28u);
    EXPECT_EQ(all.front(), Language::english);
    EXPECT_EQ(all.back(), Language::greek);
    // Each code must lead back to its own language, so two languages sharing a code would fail
    // here.
    for (Language language : all) EXPECT_EQ(vocalith::fromRawValue<Language>(vocalith::rawValue(language)), language);
    EXPECT_EQ(vocalith::rawValue(Language::slovenian), "sl");
    EXPECT_EQ(vocalith::script(Language::bosnian), Script::latin);
    EXPECT_EQ(vocalith::script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(vocalith::script(Language::greek), Script::greek);
    EXPECT_EQ(vocalith::fromRawValue<Language>("el"), Language::greek);
    // Codes match exactly: neither a country code nor upper case is accepted.
    EXPECT_EQ(vocalith::fromRawValue<Language>("gr"), std::nullopt);
    EXPECT_EQ(vocalith::fromRawValue<Language>("EN"), std::nullopt);
}

}  // namespace

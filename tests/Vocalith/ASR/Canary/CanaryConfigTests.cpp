/*
 * Pins what the Canary configuration promises its callers: exact prompt ids, which language pairs
 * are refused and with what message, the spelling and token of each language, and the speech
 * segmentation derived from one duration. Expected values are written out as literals, so a
 * changed id or code fails here. Refusals are tested through the exception type, bad raw values
 * through an empty result.
 */
#include "Vocalith/ASR/Canary/CanaryConfig.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "tests/support/Caught.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>

namespace vocalith {
namespace {

using testsupport::caught;
using Prompt = std::vector<int32_t>;

// The fifth and sixth ids are the source and target language tokens, and the seventh is 5 with pnc
// and 6 without. German to German without pnc thus has 78, 78, 6, while English to French with it
// has 64, 71, 5.
TEST(CanaryConfigTest, PromptsOfTrainedPairs) {
    struct Case {
        CanaryLanguage source;
        CanaryLanguage target;
        bool pnc;
        Prompt expected;
    };
    const Case cases[] = {
        {CanaryLanguage::german, CanaryLanguage::german, false, {16053, 7, 4, 16, 78, 78, 6, 9, 11, 13}},
        {CanaryLanguage::english, CanaryLanguage::french, true, {16053, 7, 4, 16, 64, 71, 5, 9, 11, 13}},
        {CanaryLanguage::ukrainian, CanaryLanguage::english, true, {16053, 7, 4, 16, 192, 64, 5, 9, 11, 13}},
        {CanaryLanguage::english, CanaryLanguage::english, true, {16053, 7, 4, 16, 64, 64, 5, 9, 11, 13}},
        {CanaryLanguage::maltese, CanaryLanguage::maltese, true, {16053, 7, 4, 16, 127, 127, 5, 9, 11, 13}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CanaryConfig::makePrompt(c.source, c.target, c.pnc), c.expected) << rawValue(c.source);
    // The ready-made English constant must stay equal to the prompt built for the same task.
    const auto& english = CanaryConfig::promptEnTranscribePnc;
    EXPECT_EQ(CanaryConfig::makePrompt(CanaryLanguage::english, CanaryLanguage::english, true),
              Prompt(english.begin(), english.end()));
}

TEST(CanaryConfigTest, UntrainedPairsFailNamingThePair) {
    const auto error =
        caught<ASRError>([] { CanaryConfig::makePrompt(CanaryLanguage::german, CanaryLanguage::french, true); });
    // Stops the test when nothing was thrown, because the next check dereferences the result.
    ASSERT_TRUE(error);
    // The full text is compared, including the prefix and the arrow between the two codes.
    EXPECT_STREQ(error->what(),
                 "ASR processing failed: canary-1b-v2 only supports translation to or from English; "
                 "de\u2192fr is not a trained task");
    int refused = 0;
    for (CanaryLanguage source : allCases<CanaryLanguage>())
        for (CanaryLanguage target : allCases<CanaryLanguage>())
            for (bool pnc : {false, true}) {
                // Restates the rule independently: the same language on both sides, or English on
                // at least one.
                const bool trained =
                    source == target || source == CanaryLanguage::english || target == CanaryLanguage::english;
                const auto failure = caught<ASRError>([&] { CanaryConfig::makePrompt(source, target, pnc); });
                EXPECT_EQ(bool(failure), !trained) << rawValue(source) << rawValue(target);
                refused += failure ? 1 : 0;
            }
    // Of 25 languages, 24 are not English, and each has 23 other non-English targets. That makes
    // 552 refused pairs, tried with both pnc values: 1104. The count also guards against loops
    // that run over too few languages.
    EXPECT_EQ(refused, 24 * 23 * 2);
}

// Row order is part of the test, as it must match the order allCases returns.
TEST(CanaryConfigTest, LanguagesInOrderWithCodesAndTokens) {
    const std::pair<const char*, int32_t> table[] = {
        {"bg", 46},  {"hr", 58},  {"cs", 59},  {"da", 60},  {"nl", 62},  {"en", 64},  {"et", 66},
        {"fi", 70},  {"fr", 71},  {"de", 78},  {"el", 79},  {"hu", 89},  {"it", 99},  {"lv", 117},
        {"lt", 120}, {"mt", 127}, {"pl", 150}, {"pt", 151}, {"ro", 154}, {"ru", 157}, {"sk", 167},
        {"sl", 168}, {"es", 171}, {"sv", 175}, {"uk", 192},
    };
    const auto all = allCases<CanaryLanguage>();
    // Fatal on a mismatch, since the loop indexes the table by position in `all`.
    ASSERT_EQ(all.size(), std::size(table));
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(rawValue(all[i]), table[i].first);
        EXPECT_EQ(tokenId(all[i]), table[i].second) << table[i].first;
        // The code must also lead back to the same language.
        EXPECT_EQ(fromRawValue<CanaryLanguage>(table[i].first), all[i]);
    }
    EXPECT_EQ(all.front(), CanaryLanguage::bulgarian);
    EXPECT_EQ(all.back(), CanaryLanguage::ukrainian);
}

// Parsing neither folds case, trims spaces nor accepts names or longer codes; such text gives an
// empty result.
TEST(CanaryConfigTest, RawValuesMatchExactly) {
    const char* refused[] = {"EN", "En", "english", "English", "en ", "", "eng"};
    for (const char* text : refused) EXPECT_FALSE(fromRawValue<CanaryLanguage>(text)) << text;
    EXPECT_EQ(fromRawValue<CanaryLanguage>("en"), CanaryLanguage::english);
    EXPECT_EQ(fromRawValue<CanaryPrecision>("int8"), CanaryPrecision::int8);
    for (const char* text : {"INT8", "Int8", "fp32", "int16", ""}) EXPECT_FALSE(fromRawValue<CanaryPrecision>(text));
}

TEST(CanaryConfigTest, SegmentationForCanary) {
    // Zero is the lowest accepted duration and still has to give a configuration that validates,
    // with no upper bound on speech length.
    const VadSegmentationConfig zero = CanaryConfig::vadSegmentation(0);
    EXPECT_EQ(zero.minSilenceDuration, 0.0);
    EXPECT_TRUE(std::isinf(zero.maxSpeechDuration) && zero.maxSpeechDuration > 0);
    EXPECT_NO_THROW(zero.validate());
    const VadSegmentationConfig half = CanaryConfig::vadSegmentation(0.5);
    // Compared with a default-constructed configuration rather than numbers, so the test shows
    // that these fields are left alone and survives a change of defaults.
    const VadSegmentationConfig defaults;
    EXPECT_EQ(half.minSilenceDuration, 0.5);
    EXPECT_EQ(half.minSpeechDuration, defaults.minSpeechDuration);
    EXPECT_EQ(half.speechPadding, defaults.speechPadding);
    EXPECT_EQ(half.silenceThresholdForSplit, defaults.silenceThresholdForSplit);
    EXPECT_FALSE(half.negativeThreshold);
    EXPECT_EQ(half.negativeThresholdOffset, defaults.negativeThresholdOffset);
    EXPECT_EQ(half.minSilenceAtMaxSpeech, defaults.minSilenceAtMaxSpeech);
    EXPECT_TRUE(half.useMaxPossibleSilenceAtMaxSpeech);
    // NaN is listed because it compares false with everything, so a plain "less than zero" test
    // would let it pass.
    for (double bad : {-0.1, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()})
        EXPECT_THROW(CanaryConfig::vadSegmentation(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace vocalith

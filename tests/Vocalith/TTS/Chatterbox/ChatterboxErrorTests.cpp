/*
 * Pins the exact wording of ChatterboxError messages and a few values of ChatterboxConstants.
 * Errors are built either from a case struct or through a factory such as malformedAsset, then
 * compared through what(). The two halves meet in the language list: the text of the
 * unsupported-language error has to end with the sorted codes, and the constants test checks that
 * the table itself is sorted.
 */
#include "Vocalith/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"

#include <algorithm>
#include <gtest/gtest.h>

using namespace vocalith;

TEST(ChatterboxError, MessagesNameTheirCaseAndNumbers) {
    // The seconds in the generation message follow from the budget, not from the generated count:
    // at 25 tokens per second, 450 tokens print as 18.0 s and 11 tokens (0.44 s) as 0.4 s.
    const struct {
        ChatterboxError error;
        const char* message;
    } cases[] = {
        {ChatterboxError(ChatterboxError::DownloadFailed{"x"}), "Chatterbox download failed: x"},
        {ChatterboxError(ChatterboxError::ModelNotFound{"m"}), "Chatterbox model not found: m"},
        {ChatterboxError::malformedAsset("voice dimensions mismatch"),
         "Chatterbox asset is malformed: voice dimensions mismatch"},
        {ChatterboxError(ChatterboxError::TextTooLong{300, 220}),
         "Text tokenizes to 300 BPE tokens but the usable budget is 220 (the prefill window minus the voice's "
         "conditioning); split the text"},
        {ChatterboxError(ChatterboxError::GenerationTooLong{520, 450}),
         "Generated 520 speech tokens but the usable budget is 450 \u2248 18.0 s of audio (the flow bucket minus the "
         "voice's prompt tokens); split the text or load ChatterboxNanoOutputCapacity.extended (Nano only)"},
        {ChatterboxError(ChatterboxError::GenerationTooLong{1, 11}),
         "Generated 1 speech tokens but the usable budget "
         "is 11 \u2248 0.4 s of audio (the flow bucket "
         "minus the voice's prompt tokens); split the "
         "text or load "
         "ChatterboxNanoOutputCapacity.extended (Nano "
         "only)"},
        {ChatterboxError::processingFailed("no speech tokens generated"),
         "Chatterbox synthesis failed: no speech tokens generated"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.what(), std::string(c.message));
    EXPECT_EQ(ChatterboxError(ChatterboxError::TextTooLong{300, 220}).errorCase(), ChatterboxError::Case::textTooLong);
}

TEST(ChatterboxError, UnsupportedLanguageListsTheCodesSorted) {
    const std::string message = ChatterboxError(ChatterboxError::UnsupportedLanguage{"zh"}).what();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(message.rfind("Chatterbox language 'zh' ", 0), 0u) << message;
    const std::string list =
        "(needs language-specific text preprocessing). Supported: ar, da, de, el, en, es, fi, "
        "fr, hi, it, ms, nl, no, pl, pt, sv, sw, tr";
    // Has to stop the test on failure: the sizes are unsigned, so a shorter message would wrap the
    // subtraction below and make substr throw.
    ASSERT_GE(message.size(), list.size());
    EXPECT_EQ(message.substr(message.size() - list.size()), list);
    EXPECT_EQ(message[message.size() - list.size() - 1], ' ');
}

TEST(ChatterboxConstants, DerivedSizesAndLanguages) {
    EXPECT_EQ(ChatterboxConstants::kvLayerElements, 2'097'152);
    // The start token equals the vocabulary size, so it lies one past the ids 0 to size − 1.
    EXPECT_EQ(ChatterboxConstants::startSpeechToken, ChatterboxConstants::speechVocabSize);
    EXPECT_TRUE(
        std::is_sorted(ChatterboxConstants::supportedLanguages.begin(), ChatterboxConstants::supportedLanguages.end()));
    EXPECT_TRUE(ChatterboxConstants::isSupportedLanguage("en"));
    EXPECT_FALSE(ChatterboxConstants::isSupportedLanguage("EN"));  // callers lower-case first
    EXPECT_FALSE(ChatterboxConstants::isSupportedLanguage("zh"));
}

/*
 * Checks the LuxTTS error type and constants against literal values. Each row of the error table
 * pairs an error built by one of the factories with the case it must report and the exact text
 * `what()` must return, and a separate check reads the numbers stored in a degenerate-duration
 * error. The constants test pins the derived sizes and the model file chosen for a vocoder bucket.
 * The tests share no state and can run in either order.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsConstants.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using vocalith::LuxTtsError;
using LuxCase = vocalith::LuxTtsErrorCases::Case;

TEST(LuxTtsErrorTests, EveryCaseReadsItsMessage) {
    struct MessageCase {
        LuxTtsError error;
        LuxCase errorCase;
        const char* message;
    };
    // `inputTooLong` and `textOverLimit` report the same case with different wording, so code that
    // branches on `errorCase()` treats them alike and only the message tells them apart.
    const std::vector<MessageCase> cases{
        {LuxTtsError::downloadFailed("offline"), LuxCase::downloadFailed, "LuxTTS model download failed: offline"},
        {LuxTtsError::modelFileNotFound("gpu/TextEncoder.mlmodelc"), LuxCase::modelFileNotFound,
         "LuxTTS model file not found: gpu/TextEncoder.mlmodelc"},
        {LuxTtsError::corruptedModel("vocoder/Vocoder282.mlmodelc", "bad weights"), LuxCase::corruptedModel,
         "LuxTTS model vocoder/Vocoder282.mlmodelc failed to load: bad weights"},
        {LuxTtsError::tokenizerFailed("duplicate token: a"), LuxCase::tokenizerFailed,
         "LuxTTS tokenizer failure: duplicate token: a"},
        {LuxTtsError::invalidPromptAudio("empty"), LuxCase::invalidPromptAudio, "LuxTTS prompt audio invalid: empty"},
        {LuxTtsError::inputTooLong("300 tokens"), LuxCase::inputTooLong,
         "LuxTTS input exceeds the fixed CoreML shape bucket: 300 tokens"},
        // A text over the front end's limit is too long for the front end, whatever the models' shapes.
        {LuxTtsError::textOverLimit("text of 70000 bytes is over the front end's limit of 65536"),
         LuxCase::inputTooLong, "LuxTTS input is too long: text of 70000 bytes is over the front end's limit of 65536"},
        {LuxTtsError::degenerateDuration(50, 60), LuxCase::degenerateDuration,
         "LuxTTS duration estimate is degenerate: features length 50 < token count 60 yields < 1 frame per token, "
         "which would collapse every frame onto the pad slot (prompt too short or too many tokens)"},
        {LuxTtsError::inferenceFailed("TextEncoder", "no token_embeds"), LuxCase::inferenceFailed,
         "LuxTTS inference failed at TextEncoder: no token_embeds"},
        {LuxTtsError::notInitialized(), LuxCase::notInitialized, "LuxTTS is not initialized. Call initialize() first."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorCase(), c.errorCase) << c.message;
        EXPECT_STREQ(c.error.what(), c.message);
    }
    // The detail keeps the frame and token counts as numbers, so a caller need not parse 50 and 60
    // out of the message.
    const LuxTtsError error = LuxTtsError::degenerateDuration(50, 60);
    const auto* degenerate = error.as<LuxTtsError::DegenerateDuration>();
    // Must be an ASSERT: it leaves the test on a null pointer, before the lines below dereference
    // it.
    ASSERT_TRUE(degenerate);
    EXPECT_EQ(degenerate->featuresLength, 50);
    EXPECT_EQ(degenerate->tokensCount, 60);
}

TEST(LuxTtsConstantsTests, DerivedValuesAgreeAndBucketsPickTheirVocoder) {
    namespace C = vocalith::LuxTtsConstants;
    EXPECT_EQ(C::maxPromptSamples, 120000);
    EXPECT_EQ(C::continuationSpanFrameBudget, 468);
    EXPECT_EQ(C::vocoderBuckets, (std::array<int, 2>{282, 555}));
    EXPECT_EQ(C::vocoderFile(282), "vocoder/Vocoder282.mlmodelc");
    EXPECT_EQ(C::vocoderFile(555), "vocoder/Vocoder555.mlmodelc");
    // 1 is not a bucket size, and such a value gets the larger vocoder's file instead of a name
    // built from the number.
    EXPECT_EQ(C::vocoderFile(1), "vocoder/Vocoder555.mlmodelc");
}

}  // namespace

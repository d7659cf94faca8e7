/*
 * Checks that each StyleTTS2 error factory yields the matching case and an exact message, and that
 * a few model constants keep their relations to one another. The messages are compared in full, so
 * any change of wording has to be made here too.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using vocalith::StyleTTS2Error;
using Case = vocalith::StyleTTS2Error::Case;

TEST(StyleTTS2ErrorTests, EveryCaseDescribesItself) {
    struct Row {
        StyleTTS2Error error;
        Case errorCase;
        std::string description;
    };
    // textTooLong is given both numbers, whereas noBucketAvailable gets only the token count, so
    // the 256 in its message comes from the error type itself and has to agree with largestBucket
    // below.
    const std::vector<Row> rows{
        {StyleTTS2Error::modelFileNotFound("bert_fp16.mlmodelc"), Case::modelFileNotFound,
         "StyleTTS2 model file not found: bert_fp16.mlmodelc"},
        {StyleTTS2Error::corruptedModel("bert_fp16.mlmodelc", "X"), Case::corruptedModel,
         "StyleTTS2 model appears corrupted: bert_fp16.mlmodelc (X)"},
        {StyleTTS2Error::downloadFailed("kokoro G2P assets: offline"), Case::downloadFailed,
         "StyleTTS2 download failed: kokoro G2P assets: offline"},
        {StyleTTS2Error::unsupportedReferenceAudio("bad file"), Case::unsupportedReferenceAudio,
         "StyleTTS2 reference audio could not be loaded: bad file"},
        {StyleTTS2Error::textTooLong(300, 256), Case::textTooLong,
         "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
        {StyleTTS2Error::noBucketAvailable(300), Case::noBucketAvailable,
         "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256)."},
        {StyleTTS2Error::phonemizationFailed("nothing"), Case::phonemizationFailed,
         "StyleTTS2 phonemization failed: nothing"},
        {StyleTTS2Error::inferenceFailed("duration_logits", "non-finite duration logits"), Case::inferenceFailed,
         "StyleTTS2 duration_logits inference failed: non-finite duration logits"},
        {StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", "[1, 12]"), Case::invalidTensorShape,
         "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 12]"},
        {StyleTTS2Error::notInitialized(), Case::notInitialized,
         "StyleTTS2 manager has not been initialized. Call initialize() first."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.errorCase(), row.errorCase);
        EXPECT_EQ(std::string(row.error.what()), row.description);
    }
    // The textual form wraps the same description in the type and case names, so changing the
    // message changes this too.
    EXPECT_EQ(StyleTTS2Error::notInitialized().textualForm(),
              "StyleTTS2Error.notInitialized(StyleTTS2 manager has not been initialized. Call initialize() first.)");
}

TEST(StyleTTS2ConstantsTests, DerivedValues) {
    namespace C = vocalith::StyleTTS2Constants;
    EXPECT_EQ(C::largestBucket, 256);
    // One below the largest bucket: 256 - 1 = 255. Changing the bucket means revisiting this
    // limit.
    EXPECT_EQ(C::maxPhonemeChunkChars, 255);
    // One second of audio spans 80 hops, so sampleRate and hopSamples have to change in
    // proportion.
    EXPECT_EQ(C::sampleRate / C::hopSamples, 80);
    // refSplit marks the exact middle of the style vector, so neither value can move alone.
    EXPECT_EQ(C::styleDim, 2 * C::refSplit);
}

}  // namespace

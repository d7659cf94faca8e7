/*
 * Builds one ASRError through each factory function and checks its case, the case's number and its
 * text, both directly and through the base class.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using vocalith::ASRError;

TEST(ParakeetASRError, NineCasesDescribeThemselves) {
    // The wrapped exception's own text, "denied", has to appear after the colon in the messages of
    // the two cases that take a cause.
    const auto denied = std::make_exception_ptr(std::runtime_error("denied"));
    struct Case {
        ASRError error;
        ASRError::Case errorCase;
        // Written out by hand so that reordering the enumerators, which would change their values,
        // fails the test.
        int number;
        const char* description;
    };
    // The unsupportedPlatform text is passed on without a prefix, unlike the other cases that take
    // a string. The last four take no argument and have fixed texts.
    const std::vector<Case> cases{
        {ASRError::processingFailed("x"), ASRError::Case::processingFailed, 0, "ASR processing failed: x"},
        {ASRError::unsupportedPlatform("x"), ASRError::Case::unsupportedPlatform, 1, "x"},
        {ASRError::streamingConversionFailed(denied), ASRError::Case::streamingConversionFailed, 2,
         "Streaming audio conversion failed: denied"},
        {ASRError::fileAccessFailed("/tmp/a.wav", denied), ASRError::Case::fileAccessFailed, 3,
         "Failed to access audio file at /tmp/a.wav: denied"},
        {ASRError::encoderInstantiationFailed("busy"), ASRError::Case::encoderInstantiationFailed, 4,
         "Encoder ANE program failed to instantiate: busy"},
        {ASRError::notInitialized(), ASRError::Case::notInitialized, 5,
         "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), ASRError::Case::invalidAudioData, 6,
         "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::modelLoadFailed(), ASRError::Case::modelLoadFailed, 7, "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed(), ASRError::Case::modelCompilationFailed, 8,
         "CoreML model compilation failed after recovery attempts."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.errorCase(), c.errorCase) << c.description;
        EXPECT_EQ(static_cast<int>(c.error.errorCase()), c.number) << c.description;
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.errorDescription(), c.description);
    }
    // Bound by reference, so the object is not sliced and what() must give the full text to code
    // that knows only the base type.
    const vocalith::Error& base = cases[0].error;
    EXPECT_STREQ(base.what(), "ASR processing failed: x");
}

}  // namespace

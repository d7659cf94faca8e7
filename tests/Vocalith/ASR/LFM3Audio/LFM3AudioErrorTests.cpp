/*
 * Pins down the text, the case and the cache decision of the LFM3-Audio errors. A table builds
 * each error from its payload and compares all three, and a second test throws one and catches it
 * through its base type. In the table only low disk space asks for the model cache to be kept.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"

#include <gtest/gtest.h>

using vocalith::LFM3AudioError;

TEST(LFM3AudioErrorTable, DescriptionsAndCacheDecision) {
    using E = LFM3AudioError;
    // The two low-disk rows fix how bytes become GB: decimal units, rounded down. 29'999'999'999
    // bytes must read as 29, since rounding to 30 would contradict the advice to free at least 30
    // GB.
    const struct {
        E error;
        E::Case errorCase;
        const char* description;
        bool preservesCache;
    } cases[] = {
        {E(E::UnsupportedPlatform{"needs macOS 27"}), E::Case::unsupportedPlatform, "needs macOS 27", false},
        {E(E::ModelNotFound{"head"}), E::Case::modelNotFound, "LFM3-Audio model not found: head", false},
        {E(E::InvalidModel{"bad shape"}), E::Case::invalidModel, "Invalid LFM3-Audio model: bad shape", false},
        {E(E::ContextFull{4100, 4096}), E::Case::contextFull,
         "LFM3-Audio context full: 4100 positions needed, 4096 available", false},
        {E(E::ProcessingFailed{"decoder"}), E::Case::processingFailed, "LFM3-Audio processing failed: decoder", false},
        {E(E::LowDiskSpace{12'345'678'901, "compile failed"}), E::Case::lowDiskSpace,
         "LFM3-Audio failed to load with 12 GB free disk; the system likely purged Core ML's compile cache mid-load. "
         "Free at least 30 GB and retry: compile failed",
         true},
        {E(E::LowDiskSpace{29'999'999'999, "x"}), E::Case::lowDiskSpace,
         "LFM3-Audio failed to load with 29 GB free disk; the system likely purged Core ML's compile cache mid-load. "
         "Free at least 30 GB and retry: x",
         true},
        {E(E::SpeechNotLoaded{}), E::Case::speechNotLoaded,
         "LFM3-Audio speech models are not loaded (load with includeSpeech: true)", false},
        {E(E::LiveSessionActive{}), E::Case::liveSessionActive,
         "A LFM3-Audio live transcription session is active; finish it first", false},
        {E(E::NoLiveSession{}), E::Case::noLiveSession,
         "No LFM3-Audio live transcription session; call startLiveTranscription() first", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorCase(), c.errorCase);
        // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.preservesModelCache(), c.preservesCache) << c.description;
    }
}

// Code that knows only ModelCachePreservingError must be able to catch this error. If the types
// were unrelated, the exception would escape the handler and fail the test.
TEST(LFM3AudioErrorTable, IsSeenAsACachePreservingError) {
    try {
        throw LFM3AudioError(LFM3AudioError::LowDiskSpace{1, "full"});
    } catch (const vocalith::ModelCachePreservingError& e) {
        EXPECT_TRUE(e.preservesModelCache());
    }
}

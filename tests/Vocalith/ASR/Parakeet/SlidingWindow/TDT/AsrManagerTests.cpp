#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/TDT/ParakeetFixtures.hpp"
#include "tests/support/Caught.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vocalith;
using namespace testsupport::parakeet;
using parakeettest::localModels;
using parakeettest::optionsFor;
using testsupport::caught;

// "the Cat." then "cat": tokens at frames 2, 6, 9 and 12.
const std::vector<int> kScript = frameCodes(
    {{kSilence, 2}, {0, 3}, {kSilence, 1}, {1, 2}, {kSilence, 1}, {3, 1}, {kSilence, 2}, {2, 4}, {kSilence, 3}});

TEST(AsrManagerSmoke, DecodesFrameCodedAudio) {
    testsupport::TempFolder root;
    auto engine = AsrManager::make({}, localModels(root, optionsFor(AsrModelVersion::v3)));
    TdtDecoderState state(2);
    const ASRResult result = engine->transcribe(renderFrames(kScript), state);
    EXPECT_EQ(result.text, "the Cat. cat");
    ASSERT_TRUE(result.tokenTimings);
    ASSERT_EQ(result.tokenTimings->size(), 4u);
}

}  // namespace

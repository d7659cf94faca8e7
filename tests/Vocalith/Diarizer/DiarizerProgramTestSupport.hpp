#pragma once
// What the diarizers' program tests share: the feature types a program is called with, the recordings
// they diarize, the check that a fetched folder holds programs only, and a streaming diarizer fed in
// pieces and then cleaned up.
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/RealVoiceTimelines.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <span>
#include <vector>

namespace vocalith {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace diarizerprogram {

// The rate of every recording the programs hear.
inline constexpr int64_t kRate = 16000;

// Speech puts a hundredth of a full-scale tone's energy into the voices' bins: the three-voice programs
// that hear it take a floor of 1e-4.
inline constexpr double kSpeechFloor = 1e-4;

// A suite of the three-voice programs, written once into a folder of its own (those that hear the tones
// and those that hear speech), with the recording it diarizes; `Suite` gives each suite its own.
template <class Suite>
class ThreeVoiceProgramTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { folder_.reset(); }
    static std::filesystem::path programs() { return folder_->path() / "programs"; }
    static std::filesystem::path speechPrograms() { return folder_->path() / "speech"; }

    static inline std::unique_ptr<harness::TempFolder> folder_;
    static inline std::vector<float> speech_;
};

// The sentences espeak-ng speaks, one after another, each between silences of digital zeros.
inline std::vector<float> spokenRecording(const std::filesystem::path& folder) {
    std::vector<float> speech;
    for (const auto& sentence : harness::spokenTimelines(folder))
        speech.insert(speech.end(), sentence.samples.begin(), sentence.samples.end());
    return speech;
}

// Whether any of samples [first, end) is not zero.
inline bool sounds(const std::vector<float>& samples, int64_t first, int64_t end) {
    first = std::clamp<int64_t>(first, 0, static_cast<int64_t>(samples.size()));
    end = std::clamp<int64_t>(end, first, static_cast<int64_t>(samples.size()));
    return std::any_of(samples.begin() + first, samples.begin() + end, [](float s) { return s != 0.0f; });
}

// A folder fetched from the hub holds programs: no bundle in it carries a stand-in description.
inline void expectNoStandInDescription(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        EXPECT_NE(entry.path().filename(), "standin.json") << entry.path();
}

// Well-formed: one prediction per slot and frame within [0, 1], every segment inside the frames and
// in a slot the model has, and some speech heard; `eachSegment(slot, segment)` checks a segment further.
template <class Timeline, class Check>
void expectWellFormedTimeline(const Timeline& timeline, int64_t frames, int slots, Check&& eachSegment) {
    const auto predictions = timeline.finalizedPredictions();
    ASSERT_EQ(predictions.size(), static_cast<size_t>(frames * slots));
    for (float p : predictions) ASSERT_TRUE(p >= 0.0f && p <= 1.0f) << p;
    int segments = 0;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        EXPECT_GE(slot, 0);
        EXPECT_LT(slot, slots);
        for (const auto& s : speaker->finalizedSegments()) {
            ++segments;
            EXPECT_GE(s.startFrame, 0);
            EXPECT_LT(s.startFrame, s.endFrame);
            EXPECT_LE(s.endFrame, frames);
            eachSegment(slot, s);
        }
    }
    EXPECT_GT(segments, 0);
}

// `samples` handed to a streaming diarizer in pieces of 1 to `largest` samples, drawn from `seed`.
template <class Diarizer>
void processInPieces(Diarizer& diarizer, const std::vector<float>& samples, uint32_t seed, size_t largest) {
    std::mt19937 random(seed);
    for (size_t at = 0; at < samples.size();) {
        const size_t n = std::min(samples.size() - at, size_t{1} + random() % largest);
        diarizer.process(std::span<const float>(samples).subspan(at, n));
        at += n;
    }
}

// After cleanup a diarizer is unavailable and refuses to run as not initialised.
template <class Error, class Diarizer>
void expectRefusedAfterCleanup(Diarizer& diarizer, const std::vector<float>& samples) {
    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
    const auto error = testsupport::caught<Error>([&] { diarizer.process(samples); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Error::Case::notInitialized);
}

}  // namespace diarizerprogram
}  // namespace vocalith

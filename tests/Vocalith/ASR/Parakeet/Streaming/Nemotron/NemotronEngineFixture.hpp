#pragma once
// Engines over stand-in tone folders, and the audio that feeds them.
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tests/support/PcmSamples.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vocalith::testing {

using testsupport::pcmBuffer;

// A script across chunk boundaries of every tier: a tone that runs over a boundary, tones that start
// on one (4.48 s, 6.72 s), frame 3 of the 2240 ms tier's second chunk (2.48 s), and one in the last,
// partial chunk.
inline std::vector<testsupport::TonePiece> crossingScript() {
    return {{0, 0.40}, {1, 0.80},       {2, 1.60}, {3, 2.16, 0.24}, {4, 2.48}, {5, 3.20, 0.40},
            {6, 4.48}, {7, 5.04, 0.20}, {8, 6.00}, {9, 6.72},       {10, 7.60}};
}
inline constexpr double kCrossingSeconds = 8.0;

class NemotronEngineTest : public ::testing::Test {
protected:
    std::filesystem::path folder(std::optional<NemotronChunkSize> tier,
                                 const testsupport::NemotronFolderOptions& options = {}) {
        const auto path = temp_ / ("models" + std::to_string(++folders_));
        testsupport::writeNemotronToneFolder(path, tier, options);
        return path;
    }
    std::unique_ptr<StreamingNemotronAsrManager> engine(std::optional<NemotronChunkSize> tier,
                                                        const testsupport::NemotronFolderOptions& options = {}) {
        auto made = std::make_unique<StreamingNemotronAsrManager>(std::nullopt, tier);
        made->loadModels(folder(tier, options));
        return made;
    }
    // Feeds the samples through process() in buffers of `frames` (0: one buffer).
    static void feed(StreamingNemotronAsrManager& e, std::span<const float> samples, std::size_t frames = 0,
                     double sampleRate = 16000, uint32_t channels = 1) {
        if (frames == 0) frames = std::max<std::size_t>(samples.size(), 1);
        for (std::size_t at = 0; at < samples.size(); at += frames)
            EXPECT_EQ(
                e.process(*pcmBuffer(samples.subspan(at, std::min(frames, samples.size() - at)), sampleRate, channels)),
                "");
    }
    static std::vector<double> startTimes(const std::vector<TokenTiming>& timings) {
        std::vector<double> times;
        for (const auto& t : timings) times.push_back(t.startTime);
        return times;
    }

    harness::TempFolder temp_;
    testsupport::NemotronToneKit kit_;
    int folders_ = 0;
};

}  // namespace vocalith::testing

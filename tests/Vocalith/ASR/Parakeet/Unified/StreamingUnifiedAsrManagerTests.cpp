#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using testsupport::NemotronToneKit;
using testsupport::TonePiece;

std::unique_ptr<platform::PcmBuffer> pcm(std::span<const float> samples, double sampleRate = 16000,
                                         uint32_t channels = 1) {
    const auto format = platform::AudioFormat::make(platform::CommonFormat::pcmFloat32, sampleRate, channels, false);
    auto buffer = platform::PcmBuffer::make(*format, static_cast<uint32_t>(std::max<std::size_t>(samples.size(), 1)));
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    for (uint32_t c = 0; c < channels; ++c) std::copy(samples.begin(), samples.end(), buffer->floatChannelData(c));
    return buffer;
}

std::vector<TonePiece> crossingScript() {
    return {{0, 0.40}, {1, 0.80},       {2, 1.60}, {3, 2.16, 0.24}, {4, 2.48}, {5, 3.20, 0.40},
            {6, 4.48}, {7, 5.04, 0.20}, {8, 6.00}, {9, 6.72},       {10, 7.60}, {11, 9.04}, {12, 10.40}};
}

class UnifiedEngineTest : public ::testing::Test {
protected:
    std::unique_ptr<StreamingUnifiedAsrManager> engine(const UnifiedConfig& config,
                                                       const testsupport::UnifiedFolderOptions& options = {}) {
        const auto path = temp_ / ("models" + std::to_string(++folders_));
        testsupport::writeUnifiedToneFolder(path, config, options);
        auto made = std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, config, options.precision);
        made->loadModels(path);
        return made;
    }
    testsupport::TempFolder temp_;
    NemotronToneKit kit_;
    int folders_ = 0;
};

TEST_F(UnifiedEngineTest, ToneTranscriptsAreExact) {
    const auto script = crossingScript();
    const auto samples = kit_.samples(script, 12.0, 16000, testsupport::kUnifiedBed);
    for (const auto& config : {UnifiedConfig::parakeetEnglish(13, 13), UnifiedConfig::parakeetEnglish(2, 2)}) {
        auto e = engine(config);
        e->appendAudio(*pcm(samples));
        e->processBufferedAudio();
        EXPECT_EQ(e->finish(), kit_.text(script)) << config.contextSuffix();
        std::vector<double> starts;
        for (const auto& t : e->consumeTokenTimings()) starts.push_back(t.startTime);
        EXPECT_EQ(starts.size(), script.size());
    }
}

}  // namespace
}  // namespace vocalith

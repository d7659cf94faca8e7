#pragma once
// Recognisers over stand-in multilingual folders, the scripted tone audio that feeds them, and the
// log they write.
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/MultilingualEnvironment.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/MultilingualToneKit.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tests/support/TempFolder.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace vocalith::testing {

using Kit = testsupport::MultilingualToneKit;

// A mono 16 kHz float buffer holding the samples.
inline std::unique_ptr<platform::PcmBuffer> pcmBufferOf(std::span<const float> samples) {
    const auto format = platform::AudioFormat::make(platform::CommonFormat::pcmFloat32, 16000, 1, false);
    auto buffer = platform::PcmBuffer::make(*format, static_cast<uint32_t>(std::max<std::size_t>(samples.size(), 1)));
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
    return buffer;
}

// Runs process() on no new audio: decodes what is pending (a chunk that failed before).
inline void retry(StreamingNemotronMultilingualAsrManager& m) { m.process(std::span<const float>{}); }

class MultilingualTest : public ::testing::Test {
protected:
    MultilingualTest() : log_(platform::MemoryLogSink::install()) { MultilingualEnvironment::resetProcessSettings(); }
    ~MultilingualTest() override { MultilingualEnvironment::resetProcessSettings(); }

    std::filesystem::path folder(const testsupport::MultilingualFolderOptions& options = {}) {
        const auto path = temp_ / ("models" + std::to_string(++folders_));
        testsupport::writeMultilingualToneFolder(path, options);
        return path;
    }
    std::unique_ptr<StreamingNemotronMultilingualAsrManager> recogniser(
        const testsupport::MultilingualFolderOptions& options = {}) {
        auto made = std::make_unique<StreamingNemotronMultilingualAsrManager>();
        made->loadModels(folder(options));
        return made;
    }
    // Messages of the recogniser's category, in order.
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        for (const auto& r : log_->records())
            if (r.category == StreamingNemotronMultilingualAsrManager::logCategory) lines.push_back(r.message);
        return lines;
    }
    int linesStartingWith(const std::string& prefix) const {
        const auto lines = logLines();
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }
    std::vector<float> samples(const std::vector<testsupport::TonePiece>& script, double seconds) const {
        return tones_.samples(script, seconds);
    }

    testsupport::TempFolder temp_;
    testsupport::NemotronToneKit tones_;
    std::shared_ptr<platform::MemoryLogSink> log_;
    int folders_ = 0;
};

}  // namespace vocalith::testing

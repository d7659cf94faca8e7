#pragma once
// Fixtures for the scenario-file audio backend: float WAV files, scenario files and a tap that
// keeps what it hears.
#include "platform/audio/AudioCapture.hpp"
#include "platform/audio/AudioFileWriter.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/TempFolder.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

inline std::filesystem::path writeFloatWav(const std::filesystem::path& path, double rate,
                                           const std::vector<std::vector<float>>& channels) {
    const auto buffer = harness::planarBuffer(rate, channels);
    platform::AudioFileWriter writer(path, buffer->format());
    writer.write(*buffer);
    return path;
}

// Keeps every buffer's channels and time stamp.
class TapCollector {
public:
    struct Heard {
        std::vector<std::vector<float>> channels;
        platform::AudioTimeStamp when;
        double rate = 0;
    };

    platform::AudioTapBlock block() {
        return [this](const platform::PcmBuffer& buffer, const platform::AudioTimeStamp& when) {
            Heard heard{{}, when, buffer.format().sampleRate};
            for (std::uint32_t c = 0; c < buffer.format().channelCount; ++c) {
                const float* data = buffer.floatChannelData(c);
                heard.channels.emplace_back(data, data + buffer.frameLength());
            }
            std::lock_guard guard(lock_);
            heard_.push_back(std::move(heard));
            changed_.notify_all();
        };
    }

    // The first `count` buffers; fewer when they do not come within the timeout (a broken backend).
    std::vector<Heard> waitFor(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, timeout, [&] { return heard_.size() >= count; });
        return {heard_.begin(), heard_.begin() + static_cast<std::ptrdiff_t>(std::min(count, heard_.size()))};
    }
    std::size_t count() {
        std::lock_guard guard(lock_);
        return heard_.size();
    }
    // Every buffer so far.
    std::vector<Heard> all() {
        std::lock_guard guard(lock_);
        return heard_;
    }

    // Channel c of the buffers so far, joined.
    std::vector<float> joined(std::size_t count, std::uint32_t channel = 0) {
        std::vector<float> all;
        for (const auto& heard : waitFor(count))
            all.insert(all.end(), heard.channels[channel].begin(), heard.channels[channel].end());
        return all;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Heard> heard_;
};

}  // namespace testsupport

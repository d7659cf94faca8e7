#pragma once
// Test audio as the engines take it: float PCM buffers of samples.
#include "platform/audio/PcmBuffer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace testsupport {

// A float buffer of `channels` planes, each holding the samples (room for one frame when there are none).
inline std::unique_ptr<platform::PcmBuffer> pcmBuffer(std::span<const float> samples, double sampleRate = 16000,
                                                      uint32_t channels = 1) {
    const auto format = platform::AudioFormat::make(platform::CommonFormat::pcmFloat32, sampleRate, channels, false);
    auto buffer = platform::PcmBuffer::make(*format, static_cast<uint32_t>(std::max<std::size_t>(samples.size(), 1)));
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    for (uint32_t c = 0; c < channels; ++c) std::copy(samples.begin(), samples.end(), buffer->floatChannelData(c));
    return buffer;
}

// Hands the samples to `take` as buffers of `frames` (0: one buffer), the last one shorter.
template <typename Take>
void inPcmBuffers(std::span<const float> samples, std::size_t frames, double sampleRate, uint32_t channels,
                  Take&& take) {
    if (frames == 0) frames = std::max<std::size_t>(samples.size(), 1);
    for (std::size_t at = 0; at < samples.size(); at += frames)
        take(*pcmBuffer(samples.subspan(at, std::min(frames, samples.size() - at)), sampleRate, channels));
}

// One way of feeding a recording to a streaming engine.
struct PcmFeed {
    const char* label;
    const std::vector<float>* samples;
    std::size_t frames;
    double rate;
    uint32_t channels;
};

// The recording whole and in 4096-frame buffers at 16 kHz, and its 48 kHz rendering in stereo buffers of
// 100 ms: the feeds a streaming engine's transcript must not depend on.
inline std::array<PcmFeed, 3> pcmFeeds(const std::vector<float>& at16k, const std::vector<float>& at48k) {
    return {{{"whole", &at16k, 0, 16000, 1}, {"4096", &at16k, 4096, 16000, 1}, {"48k stereo", &at48k, 4800, 48000, 2}}};
}

}  // namespace testsupport

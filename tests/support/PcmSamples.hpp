#pragma once
// Test audio as the engines take it: float PCM buffers of samples.
#include "platform/audio/PcmBuffer.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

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

}  // namespace testsupport

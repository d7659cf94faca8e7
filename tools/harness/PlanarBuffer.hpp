/*
 * Copies sample vectors into a newly made platform buffer, one vector per channel, and hands its
 * ownership to the caller.
 */
#pragma once
// A 32-bit float, non-interleaved PCM buffer holding the given channels (all of one length).
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PcmBuffer.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace harness {

inline std::unique_ptr<platform::PcmBuffer> planarBuffer(double rate, const std::vector<std::vector<float>>& channels) {
    auto format = platform::AudioFormat::make(platform::CommonFormat::pcmFloat32, rate,
                                              static_cast<std::uint32_t>(channels.size()), false);
    // There must be at least one channel, and the first sets the frame count; no other may be
    // longer, since each is copied whole.
    auto buffer = platform::PcmBuffer::make(*format, static_cast<std::uint32_t>(channels[0].size()));
    for (std::uint32_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData(c));
    buffer->setFrameLength(static_cast<std::uint32_t>(channels[0].size()));
    return buffer;
}

}  // namespace harness

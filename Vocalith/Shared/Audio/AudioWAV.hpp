#pragma once
// WAV bytes of mono float samples: 16-bit PCM, one channel, RIFF/WAVE with a 16-byte "fmt " chunk.
#include <cstdint>
#include <span>
#include <vector>

namespace vocalith::AudioWAV {

// With `normalize`, samples are first divided by the peak magnitude. Throws std::invalid_argument
// when the rate is not in [0, 2^31) or there are too many samples for the 32-bit size fields.
std::vector<uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize);

}  // namespace vocalith::AudioWAV

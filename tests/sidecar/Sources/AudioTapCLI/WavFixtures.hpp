#pragma once
// Small WAV files made by the tests: 32-bit float samples, any rate and channel count.
#include "tests/support/TempFolder.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sidecartest {

// `frames` frames whose channel c at frame i holds (c + 1) · 0.001 · (i mod 100).
inline std::string floatWav(std::uint32_t rate, std::uint16_t channels, std::uint32_t frames) {
    std::string bytes;
    const auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    const std::uint32_t data = frames * channels * 4;
    bytes += "RIFF";
    put(36 + data, 4);
    bytes += "WAVEfmt ";
    put(16, 4);
    put(3, 2);  // IEEE float
    put(channels, 2);
    put(rate, 4);
    put(rate * channels * 4, 4);
    put(channels * 4, 2);
    put(32, 2);
    bytes += "data";
    put(data, 4);
    for (std::uint32_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < channels; ++c) {
            const float sample = static_cast<float>(c + 1) * 0.001f * static_cast<float>(i % 100);
            std::uint32_t word;
            std::memcpy(&word, &sample, 4);
            put(word, 4);
        }
    return bytes;
}

}  // namespace sidecartest

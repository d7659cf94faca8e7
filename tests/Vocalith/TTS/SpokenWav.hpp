#pragma once
// What the engines' WAV of spoken samples holds: a 44-byte RIFF/WAVE header naming the rate and the
// size of the 16-bit data that follows it.
#include "Vocalith/Shared/Audio/AudioWAV.hpp"

#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vocalith::spokenwav {

inline std::uint32_t littleEndian32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

inline void expectSixteenBitWav(const std::vector<float>& samples, int sampleRate) {
    const auto bytes = AudioWAV::data(samples, sampleRate, false);
    const std::string wav(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ASSERT_EQ(wav.size(), 44 + 2 * samples.size());
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 4), "WAVE");
    EXPECT_EQ(littleEndian32(wav, 24), static_cast<std::uint32_t>(sampleRate));
    EXPECT_EQ(littleEndian32(wav, 40), 2 * samples.size());
}

}  // namespace vocalith::spokenwav

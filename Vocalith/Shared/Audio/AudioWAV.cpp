/*
 * Builds the whole WAV image in memory: a 44-byte header written field by field, low byte first on
 * any host, then the samples as 16-bit integers.
 */
#include "Vocalith/Shared/Audio/AudioWAV.hpp"

#include "platform/accel/VDSP.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vocalith::AudioWAV {

namespace {

int16_t pcm16(float x) {
    // max(x, −1) × 32767 truncated toward zero; 1 and above, and NaN, become 32767.
    if (x < 1) return static_cast<int16_t>(std::max(x, -1.0f) * 32767.0f);
    return 32767;
}

}  // namespace

std::vector<uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize) {
    // Written as a negation so that NaN is refused too; the upper bound keeps the doubled byte
    // rate within 32 bits.
    if (!(sampleRate >= 0 && sampleRate < 2147483648.0)) {
        throw std::invalid_argument("WAV sample rate must lie in [0, 2147483648)");
    }
    // The largest count let through, 2147483629, makes the RIFF size 4294967294, which still fits
    // 32 bits.
    if (samples.size() >= 2147483630u) throw std::invalid_argument("Too many samples for a WAV file");

    const auto rate = static_cast<uint32_t>(sampleRate);
    const auto byteRate = static_cast<uint32_t>(sampleRate * 2);
    const auto dataSize = static_cast<uint32_t>(samples.size() * 2);
    std::vector<uint8_t> bytes;
    bytes.reserve(44 + std::size_t(dataSize));
    auto tag = [&](const char* text) { bytes.insert(bytes.end(), text, text + 4); };
    auto u16 = [&](uint16_t v) {
        bytes.push_back(uint8_t(v & 0xFF));
        bytes.push_back(uint8_t(v >> 8));
    };
    auto u32 = [&](uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(uint8_t((v >> shift) & 0xFF));
    };
    tag("RIFF");
    // 36 is "WAVE" (4), the "fmt " chunk (8 + 16) and the "data" header (8).
    u32(36 + dataSize);
    tag("WAVE");
    tag("fmt ");
    u32(16);
    u16(1);  // PCM
    u16(1);  // channels
    u32(rate);
    u32(byteRate);
    u16(2);   // block alignment
    u16(16);  // bits per sample
    tag("data");
    u32(dataSize);

    const float peak = platform::vdsp::maxmgv(samples.data(), samples.size());
    // Silent input has peak 0 and must not be divided by it.
    const bool scale = normalize && peak > 0;
    for (float x : samples) u16(static_cast<uint16_t>(pcm16(scale ? x / peak : x)));
    return bytes;
}

}  // namespace vocalith::AudioWAV

#pragma once
// The cheapest way for an audio file to claim hours: 8-bit mono PCM at 1,000 Hz, the lowest rate a
// file may have. Four megabytes of it last 4,000 s, 96 million samples once converted to 24 kHz;
// a reader that takes only a recording's first seconds must cost no more for it than for a short
// file. The samples are a tone whose loudness drifts, so that every stretch of the file differs
// from the others and a prefix taken from the wrong place shows.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr std::uint32_t slowWavRate = 1000;
// Four megabytes of frames: 4,000 s.
inline constexpr std::size_t slowWavLongFrames = 4'000'000;

// Writes `frames` frames of the tone as a WAV file; every file of this tone begins with the same
// samples, however long it is.
inline std::filesystem::path writeSlowRateWav(const std::filesystem::path& path, std::size_t frames) {
    std::vector<std::uint8_t> bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    const auto put = [&bytes](std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    put(16, 4);
    put(1, 2);  // PCM
    put(1, 2);  // one channel
    put(slowWavRate, 4);
    put(slowWavRate, 4);  // bytes a second
    put(1, 2);            // bytes a frame
    put(8, 2);            // bits a sample
    bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
    put(static_cast<std::uint32_t>(frames), 4);
    const std::size_t header = bytes.size();
    bytes.resize(header + frames + frames % 2, 0x80);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / slowWavRate;
        const double loudness = 0.3 + 0.25 * std::sin(0.7 * t);
        // Unsigned 8-bit: 128 is silence.
        bytes[header + i] = static_cast<std::uint8_t>(128 + std::lround(127 * loudness * std::sin(2 * M_PI * 97 * t)));
    }
    const auto riffSize = static_cast<std::uint32_t>(bytes.size() - 8);
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(riffSize >> (8 * i));
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

}  // namespace testsupport

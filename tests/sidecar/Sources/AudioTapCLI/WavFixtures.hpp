#pragma once
// Small audio files made by the tests: WAV files of 32-bit float samples, any rate and channel
// count; a FLAC file whose header lies about its length.
#include "platform/audio/AudioFileWriter.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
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

// A 16-bit mono FLAC file at `rate` holding `frames` frames of a 440 Hz tone, whose STREAMINFO
// then declares `declared` frames (up to 2^36 − 1). A few kilobytes for a second of tone.
inline std::filesystem::path lyingFlac(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t frames,
                                       std::uint64_t declared) {
    const auto format = platform::AudioFormat::make(platform::CommonFormat::pcmInt16, rate, 1, false);
    auto buffer = platform::PcmBuffer::make(*format, frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        buffer->int16ChannelData(0)[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
    buffer->setFrameLength(frames);
    {
        platform::AudioFileWriter writer(path, *format);
        writer.write(*buffer);
        writer.close();
    }
    std::string bytes = harness::TempFolder::read(path);
    // "fLaC", the first block's header (type 0: STREAMINFO), then 34 bytes whose bytes 10 to 17
    // end in the 36-bit total of frames.
    if (bytes.size() < 42 || bytes.compare(0, 4, "fLaC") != 0 || (bytes[4] & 0x7F) != 0)
        throw std::runtime_error("not a FLAC file with its STREAMINFO first");
    std::uint64_t field = 0;
    for (int i = 0; i < 8; ++i) field = (field << 8) | static_cast<unsigned char>(bytes[18 + i]);
    const std::uint64_t mask = (std::uint64_t{1} << 36) - 1;
    field = (field & ~mask) | (declared & mask);
    for (int i = 7; i >= 0; --i, field >>= 8) bytes[18 + i] = static_cast<char>(field & 0xFF);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

}  // namespace sidecartest

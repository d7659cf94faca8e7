/*
 * Builds RIFF/WAVE images in memory, writes them to disk and gives a test its own folder. Chunks
 * are made one by one and then joined by riff, so a test can reorder, repeat or mislabel them.
 * Numbers go in low byte first, as RIFF wants. The fixture class points TMPDIR into its folder, so
 * a test can list what the code under test leaves behind.
 */
#pragma once
// Small audio fixtures made by the tests: WAV files of any layout and a temporary folder.
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fixtures {

struct WavChunk {
    std::string id;
    std::vector<uint8_t> body;
    // Another value is written as it stands, so a chunk can claim more bytes than follow it.
    uint32_t declaredSize = UINT32_MAX;  // UINT32_MAX: the body's size
};

inline void putU16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void putU32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// RIFF/WAVE with the chunks in order (odd bodies padded to even length).
inline std::vector<uint8_t> riff(const std::vector<WavChunk>& chunks) {
    std::vector<uint8_t> b{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const auto& c : chunks) {
        b.insert(b.end(), c.id.begin(), c.id.end());
        putU32(b, c.declaredSize == UINT32_MAX ? uint32_t(c.body.size()) : c.declaredSize);
        b.insert(b.end(), c.body.begin(), c.body.end());
        // The pad byte is not counted in the chunk's size: a 5-byte body declares 5 and takes 6.
        if (c.body.size() % 2) b.push_back(0);
    }
    // The size leaves out the 8 bytes of "RIFF" and the size field itself, and is known only once
    // the chunks are in.
    const uint32_t riffSize = uint32_t(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(riffSize >> (8 * i));
    return b;
}

inline WavChunk fmtChunk(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    std::vector<uint8_t> f;
    putU16(f, tag);
    putU16(f, channels);
    putU32(f, rate);
    putU32(f, rate * channels * bits / 8);
    putU16(f, uint16_t(channels * bits / 8));
    putU16(f, bits);
    return {"fmt ", f};
}

inline WavChunk pcm16Data(const std::vector<int16_t>& interleaved) {
    std::vector<uint8_t> d;
    for (int16_t s : interleaved) putU16(d, uint16_t(s));
    return {"data", d};
}

inline std::vector<uint8_t> pcm16Wav(uint32_t rate, uint16_t channels, const std::vector<int16_t>& interleaved) {
    return riff({fmtChunk(1, channels, rate, 16), pcm16Data(interleaved)});
}

// The stream is a temporary, closed at the end of the statement, so the file is complete on
// return.
inline void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<int16_t> toPcm16(const std::vector<float>& x) {
    std::vector<int16_t> out(x.size());
    // Clamping first keeps the result within int16_t: 1.0 gives 32767 and −1.0 gives −32767.
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = int16_t(std::lround(std::clamp(x[i], -1.0f, 1.0f) * 32767.0f));
    return out;
}

// A fresh folder for one test; TMPDIR points at a folder inside it until the test ends.
class TempFolder : public ::testing::Test {
protected:
    TempFolder() { std::filesystem::create_directories(tmp); }
    std::vector<std::filesystem::path> temporaryFiles() const {
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(tmp)) files.push_back(e.path());
        return files;
    }
    harness::TempFolder folder{"vocalith-audio"};
    // Members are initialised in this order, and dir, tmp and tmpdir each build on an earlier one.
    const std::filesystem::path dir = folder.path();
    const std::filesystem::path tmp = dir / "tmp";
    harness::ScopedEnvironmentVariable tmpdir{"TMPDIR", tmp.string()};
};

}  // namespace fixtures

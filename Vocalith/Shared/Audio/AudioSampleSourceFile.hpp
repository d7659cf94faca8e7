#pragma once
// The open file behind disk-backed sample sources (internal to the sources and their factory).
#include "Vocalith/Shared/Audio/AudioSampleSource.hpp"

#include <cstdint>
#include <optional>

namespace vocalith {

struct DiskBackedAudioSampleSource::File {
    int fd = -1;
    explicit File(int fd) : fd(fd) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Reads up to `size` bytes at `offset`; returns the count read (less at the end of the file or
    // on a read error).
    int64_t readFully(uint8_t* into, int64_t size, int64_t offset) const;
};

// Integer PCM samples (8-bit unsigned, 16-, 24- or 32-bit signed, little-endian, interleaved) of a
// WAV file, found wherever its first "fmt " and "data" chunks lie. Read with pread(2); none when the
// file holds no such samples.
struct WavIntegerPcm {
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t bitsPerSample = 0;
    int64_t dataOffset = 0;
    int64_t frameCount = 0;  // whole frames the file really holds

    static std::optional<WavIntegerPcm> read(int fd, int64_t fileSize);
};

}  // namespace vocalith

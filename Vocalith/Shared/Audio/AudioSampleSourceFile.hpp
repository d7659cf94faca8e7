#pragma once
// The open file behind disk-backed sample sources (internal to the sources and their factory).
#include "Vocalith/Shared/Audio/AudioSampleSource.hpp"

#include <cstdint>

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

}  // namespace vocalith

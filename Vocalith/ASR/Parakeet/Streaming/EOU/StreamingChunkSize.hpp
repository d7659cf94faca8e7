#pragma once
// Chunk sizes of the end-of-utterance recogniser and the geometry each fixes.
#include "Vocalith/Repo.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace vocalith {

enum class StreamingChunkSize { ms160, ms320, ms1280 };

inline constexpr std::array<StreamingChunkSize, 3> kStreamingChunkSizes{
    StreamingChunkSize::ms160, StreamingChunkSize::ms320, StreamingChunkSize::ms1280};

struct StreamingChunkGeometry {
    int64_t chunkSamples;    // 16 kHz samples one encoder call sees
    int64_t melFrames;       // informational: chunkSamples / 160 + 1
    int64_t durationMs;      // chunkSamples in ms (630 for ms320)
    int64_t validOutputLen;  // encoder frames of a chunk that are decoded
    int64_t preCacheSize;    // mel frames of the pre-encode cache
    int64_t shiftSamples;    // how far the stream advances per chunk
    std::string_view modelSubdirectory;
    Repo repo;
};

constexpr StreamingChunkGeometry geometry(StreamingChunkSize size) {
    switch (size) {
        case StreamingChunkSize::ms160: return {2560, 17, 160, 2, 16, 1280, "160ms", Repo::parakeetEou160};
        case StreamingChunkSize::ms320: return {10080, 64, 630, 4, 9, 5120, "320ms", Repo::parakeetEou320};
        case StreamingChunkSize::ms1280: return {20480, 129, 1280, 16, 16, 20480, "1280ms", Repo::parakeetEou1280};
    }
    return {2560, 17, 160, 2, 16, 1280, "160ms", Repo::parakeetEou160};
}

// The stream time one decoded encoder frame stands for, to the nearest ms: 40 for ms160, else 80.
constexpr int64_t frameDurationMs(StreamingChunkSize size) {
    const StreamingChunkGeometry g = geometry(size);
    const int64_t denominator = g.validOutputLen * 16000;
    return (g.shiftSamples * 1000 + denominator / 2) / denominator;
}

static_assert(frameDurationMs(StreamingChunkSize::ms160) == 40);
static_assert(frameDurationMs(StreamingChunkSize::ms320) == 80);
static_assert(frameDurationMs(StreamingChunkSize::ms1280) == 80);

}  // namespace vocalith

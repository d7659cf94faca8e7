#pragma once
// The frame-based FSMN voice-activity detector for whole recordings: 10 ms feature frames, a
// silence probability per frame, and a fixed decision over a 20-frame window, giving speech
// segments in milliseconds. Long recordings are scored in overlapping chunks of at most 488,320
// samples whose frames are stitched so that each frame enters once. Detection calls are
// serialised by one mutex and independent of each other.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryOptimizer.hpp"
#include "Vocalith/VAD/FsmnVadModels.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace vocalith {

struct FsmnVadSegment {
    int startMs = 0;
    int endMs = 0;
    bool operator==(const FsmnVadSegment&) const = default;
};

class FsmnVadManager {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int64_t frameSamples = 160;
    static constexpr int64_t featureWidth = 400;
    static constexpr std::array<int64_t, 4> frameBuckets = {512, 1024, 2048, 3072};
    static constexpr int64_t chunkSamples = (frameBuckets.back() - 20) * frameSamples;  // 488,320

    explicit FsmnVadManager(FsmnVadModels models);
    FsmnVadManager(const FsmnVadManager&) = delete;
    FsmnVadManager& operator=(const FsmnVadManager&) = delete;

    // FsmnVadModels::download(force: false), load, then a manager over them.
    static FsmnVadManager load(const DownloadProgressHandler& progressHandler = {});

    // Segments of 16 kHz mono samples. A prediction error passes through; a model output that is
    // missing or does not fit fails with ASRError::processingFailed. No partial segments.
    std::vector<FsmnVadSegment> detect(std::span<const float> audio);
    // The file converted to 16 kHz mono first; converter errors pass through.
    std::vector<FsmnVadSegment> detect(const std::filesystem::path& audioURL);

    // One silence probability per frame of the whole signal, from a scoring function over sample
    // ranges [start, end). Fails with ASRError::processingFailed when the walk would not advance
    // (a scorer giving fewer than 2 frames for a chunk).
    using ChunkScorer = std::function<std::vector<float>(int64_t start, int64_t end)>;
    static std::vector<float> concatenateChunks(int64_t sampleCount, const ChunkScorer& score);

    // The decision over frame silence probabilities; public so that it can be measured alone.
    static std::vector<FsmnVadSegment> decide(std::span<const float> silence);

private:
    std::vector<float> chunkSilence(std::span<const float> samples);
    std::vector<FsmnVadSegment> detectLocked(std::span<const float> audio);

    FsmnVadModels models_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::mutex mutex_;
};

}  // namespace vocalith

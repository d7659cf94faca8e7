#pragma once
// The streaming Sortformer model's memory between steps, one step's result, and the chunk
// cutter of whole recordings. Embedding arrays are frame-major with preEncoderDims values per
// frame, probability arrays with numSpeakers values per frame, mel arrays with melFeatures.
#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vocalith {

struct SortformerStreamingState {
    std::vector<float> spkcache;
    int64_t spkcacheLength = 0;
    // Absent until the cache first overflows.
    std::optional<std::vector<float>> spkcachePreds;
    std::vector<float> fifo;
    int64_t fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds;
    std::vector<float> meanSilenceEmbedding;
    int64_t silenceFrameCount = 0;

    explicit SortformerStreamingState(const SortformerConfig& config);
    // Empties everything, the mean silence embedding included (to no values, not zeros).
    void cleanup();
};

struct StreamingUpdateResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    int numSpeakers = 4;

    StreamingUpdateResult(std::vector<float> confirmed, std::vector<float> tentative, int numSpeakers)
        : confirmed(std::move(confirmed)), tentative(std::move(tentative)), numSpeakers(numSpeakers) {}
    int64_t confirmedFrameCount() const { return static_cast<int64_t>(confirmed.size()) / numSpeakers; }
    int64_t tentativeFrameCount() const { return static_cast<int64_t>(tentative.size()) / numSpeakers; }
};

// The features of a whole recording, handed out chunk by chunk; counts are mel frames.
struct SortformerFeatureLoader {
    struct Chunk {
        std::vector<float> chunkFeatures;
        int64_t chunkLength = 0;
        int64_t leftOffset = 0;
        int64_t rightOffset = 0;
    };

    int64_t numChunks = 0;
    int64_t lc = 0;
    int64_t rc = 0;
    int64_t chunkLen = 0;
    int64_t melFeatures = 0;
    std::vector<float> featSeq;
    int64_t featLength = 0;
    int64_t featSeqLength = 0;
    int64_t startFeat = 0;
    int64_t endFeat = 0;

    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);
    // The next core with its available context; none once the recording is exhausted.
    std::optional<Chunk> next();
};

}  // namespace vocalith

#pragma once
// The geometry of a loaded Nemotron streaming model, and its reader of "metadata.json": one JSON
// object whose keys (all optional, unknown ones ignored) are the snake-case names below. An
// integer key counts when its value is a number that converts exactly to int64 (1120.0 does, 560.5,
// "560" and true do not); a shape key when it is an array of such numbers. Anything else counts as
// missing and takes the reader's default, which is the 1120 ms geometry, not that of defaults().
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace vocalith {

// What a model of the streaming Nemotron family may declare, far above the real sizes (beside
// each) and low enough that a stream reset or a chunk allocates at most a few tens of megabytes.
namespace NemotronStreamingLimits {
// Elements of one encoder cache; the real ones hold 1,720,320 (1 × 24 × 70 × 1024) and 196,608.
inline constexpr int64_t cacheElements = int64_t{1} << 22;
// New mel frames per chunk; the tiers have 56 to 224.
inline constexpr int64_t chunkMelFrames = 512;
// Encoder input frames, cache included; the tiers have the chunk's and 9 more, 233 at most.
inline constexpr int64_t totalMelFrames = 1024;
// Elements of one encoder mel input (bands × total frames); the largest tier has 128 × 233 = 29,824.
inline constexpr int64_t melInputElements = int64_t{1} << 18;
// Elements of one decoder LSTM state (layers × hidden); the real ones have 2 × 640 = 1,280.
inline constexpr int64_t decoderStateElements = int64_t{1} << 20;
// Pieces of the vocabulary, which a custom vocabulary walks id by id; the multilingual model has
// 13,087, the English ones 1,024.
inline constexpr int64_t vocabularySize = int64_t{1} << 18;
// Element operations one prediction may take (coreml::MLModelConfiguration): the 0.6B-parameter
// encoder (24 layers of width 1024) over the largest tier's 233 mel frames, 30 encoder frames against
// 70 of attention cache, is 0.6e9 multiply-adds a frame in its layers' products (1.8e10), 0.3e9 in
// attention and 2e9 in its subsampling convolutions, 2e10 in all: a hundred times that.
inline constexpr int64_t elementOperations = 2'000'000'000'000;
}  // namespace NemotronStreamingLimits

struct NemotronStreamingConfig {
    int64_t sampleRate = 16000;    // "sample_rate"; informative
    int64_t melFeatures = 128;     // "mel_features"
    int64_t chunkMelFrames = 224;  // "chunk_mel_frames": new mel frames per chunk
    int64_t chunkMs = 2240;        // "chunk_ms"
    int64_t preEncodeCache = 9;    // "pre_encode_cache": mel frames carried to the next chunk
    int64_t totalMelFrames = 233;  // "total_mel_frames": encoder input frames, cache included
    int64_t vocabSize = 1024;      // "vocab_size"; informative
    int64_t blankIdx = 1024;       // "blank_idx"
    int64_t encoderDim = 1024;     // "encoder_dim"; informative
    int64_t decoderHidden = 640;   // "decoder_hidden"
    int64_t decoderLayers = 2;     // "decoder_layers"
    std::vector<int64_t> cacheChannelShape{1, 24, 70, 1024};  // "cache_channel_shape"
    std::vector<int64_t> cacheTimeShape{1, 24, 1024, 8};      // "cache_time_shape"

    // Samples one chunk consumes: 160 per mel frame, whatever the sample rate says.
    int64_t chunkSamples() const { return chunkMelFrames * 160; }

    // The built-in 2240 ms geometry.
    static NemotronStreamingConfig defaults() { return {}; }
    // What the reader takes for a missing key: the 1120 ms geometry.
    static NemotronStreamingConfig readerDefaults();
    // The built-in geometry with the tier's chunk: chunkMs = tier, chunkMelFrames = tier ÷ 10,
    // totalMelFrames = those + preEncodeCache; no tier: defaults().
    static NemotronStreamingConfig forChunkSize(std::optional<NemotronChunkSize> size);

    // Reads "metadata.json". Throws std::filesystem::filesystem_error when it cannot be read,
    // nlohmann::json::parse_error when it is not JSON, ASRError::processingFailed("Invalid
    // metadata.json format") when its top level is not an object. Values are not checked here.
    static NemotronStreamingConfig read(const std::filesystem::path& from);

    // Throws ASRError::processingFailed naming the first key whose value the engine cannot run
    // with: a size that is not positive or beyond what a model of this family can hold (what the
    // stream allocates from it beyond NemotronStreamingLimits), a pre-encode cache outside
    // 0 ..< total frames, a blank id outside int32.
    void validate() const;

    friend bool operator==(const NemotronStreamingConfig&, const NemotronStreamingConfig&) = default;
};

}  // namespace vocalith

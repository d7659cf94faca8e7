#pragma once
// The Nemotron-3 end-to-end diarizer's shared values: its configuration and presets, the streaming
// memory between chunks, a chunk's result, speaker segments and the whole-buffer chunk cutter.
//
// Units: a mel frame is 10 ms (160 samples at 16 kHz); an encoder frame is subsamplingFactor mel
// frames (80 ms); an output frame is 10 ms. Flat arrays are frame-major: probabilities with
// numSpeakers values per frame, embeddings with preEncoderDims, features with melFeatures.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

struct Nemotron3Config {
    // The same in every configuration.
    int numSpeakers = 8;
    int preEncoderDims = 512;
    int subsamplingFactor = 8;
    int melFeatures = 128;
    int sampleRate = 16000;
    int upsampleFactor = 8;
    // Encoder frames, per preset.
    int chunkLen;
    int chunkLeftContext;
    int chunkRightContext;
    int fifoLen;
    int spkcacheLen;
    int spkcacheUpdatePeriod;
    float silenceThreshold = 0.2f;  // kept; nothing consults it
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    int spkcacheSilFramesPerSpk = 1;
    int maxIndex = 99999;    // an unfilled slot of the cache selection
    bool debugMode = false;  // kept; nothing consults it
    std::string modelFileName;
    bool splitGraph = false;

    Nemotron3Config(int chunkLen, int chunkLeftContext, int chunkRightContext, int fifoLen, int spkcacheLen,
                    int spkcacheUpdatePeriod, std::string modelFileName, bool splitGraph);

    int chunkEncFrames() const { return chunkLen + chunkLeftContext + chunkRightContext; }
    int chunkMelFrames() const { return chunkEncFrames() * subsamplingFactor; }
    int packedFrames() const { return fifoLen + spkcacheLen + chunkEncFrames(); }
    // The model's folder in the model repository.
    std::string hubSubdirectory() const { return splitGraph ? "split" : "monolithic/v2"; }
    float outputFrameSeconds() const { return 0.01f; }
    double chunkSeconds() const { return chunkLen * subsamplingFactor * 0.01; }
    double latencySeconds() const { return (chunkLen + chunkRightContext) * subsamplingFactor * 0.01; }

    static const Nemotron3Config offline;
    static const Nemotron3Config low;
    static const Nemotron3Config veryLow;
    static const Nemotron3Config ultraLow;
    static const Nemotron3Config fast;
    static const Nemotron3Config efficient;
    static const Nemotron3Config fast24;
    static const Nemotron3Config fast32;
    static const Nemotron3Config fast128;

    // Exact (case-sensitive) names: "offline", "low", "verylow", "ultra", "fast", "fast24", "fast32",
    // "fast128", "efficient", the split graphs "fast32-split", "fast32-split-w8a8", "c128-split",
    // "c128-split-w8a8", "c192-split", "c256-split", and any of them followed by "-int8" (the
    // bundle "…_int8.mlmodelc").
    static std::optional<Nemotron3Config> preset(const std::string& named);
};

// The diarizer's memory between chunks. The arrays keep their full sizes: valid frames first,
// zeros after them (after a compression every cache row is valid).
struct Nemotron3StreamingState {
    std::vector<float> spkcache;  // spkcacheLen × preEncoderDims
    int spkcacheLength = 0;
    std::vector<float> spkcachePreds;  // spkcacheLen × numSpeakers
    bool spkcacheCompressed = false;   // its probabilities are the stored ones, not the model's latest
    std::vector<float> fifo;           // fifoLen × preEncoderDims
    int fifoLength = 0;
    std::vector<float> fifoPreds;  // fifoLen × numSpeakers

    explicit Nemotron3StreamingState(const Nemotron3Config& config);
};

struct Nemotron3ChunkResult {
    std::vector<float> probabilities;  // frameCount × numSpeakers
    int frameCount = 0;                // 10 ms frames
    int numSpeakers = 0;
};

struct Nemotron3Segment {
    int speakerIndex;
    float startSeconds;
    float endSeconds;  // exclusive
    bool operator==(const Nemotron3Segment&) const = default;
};

// Cuts a whole feature array into model chunks: core frames with the left and right context that
// exist, zero-filled to the model's chunk size.
struct Nemotron3FeatureLoader {
    struct Chunk {
        std::vector<float> features;  // capacityMel × melFeatures
        int length;                   // frames holding real audio
        int leftOffset;               // context frames before the core
        int rightOffset;              // context frames after the core
    };

    int lcMel;
    int rcMel;
    int coreMel;
    int melFeatures;
    int capacityMel;
    std::vector<float> featSeq;
    int featLength;     // frames to cover
    int featSeqLength;  // frames holding real audio
    int startFeat = 0;  // the next chunk's core

    Nemotron3FeatureLoader(const Nemotron3Config& config, std::vector<float> featSeq, int featLength,
                           int featSeqLength);
    std::optional<Chunk> next();
};

}  // namespace vocalith

#pragma once
// Settings of the offline diarizer, in seven sections, with a flattened view of the common ones.
#include <cstdint>
#include <optional>
#include <string>

namespace vocalith {

struct OfflineDiarizerConfig {
    // Whether an embedding may be reused instead of computed.
    struct EmbeddingSkipStrategy {
        enum class Kind { maskSimilarity, none };
        Kind kind = Kind::none;
        // maskSimilarity: reuse a local speaker's last embedding when the cosine similarity of the
        // new frame mask and the cached one reaches this.
        float threshold = 0;

        static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
        static EmbeddingSkipStrategy none() { return {}; }
        friend bool operator==(const EmbeddingSkipStrategy&, const EmbeddingSkipStrategy&) = default;
    };

    struct Segmentation {
        double windowDurationSeconds = 10.0;
        std::int64_t sampleRate = 16000;
        // Seconds: the floor on reported segments and the merge gap, with the settings named in
        // Embedding and PostProcessing.
        double minDurationOn = 0.0;
        double minDurationOff = 0.0;
        // Window step as a fraction of the window.
        double stepRatio = 0.2;
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;
        // Windows per segmentation model call, 1 ... 32.
        std::int64_t batchSize = 32;

        static Segmentation community() { return {}; }
        friend bool operator==(const Segmentation&, const Segmentation&) = default;
    };

    struct Embedding {
        // Embeddings per model and PLDA call, 1 ... 32.
        std::int64_t batchSize = 32;
        // Frames with two or more active local speakers stay out of the embedding masks.
        bool excludeOverlap = true;
        // Least active speech, seconds, for an embedding; also a floor on reported segments.
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();

        static Embedding community() { return {}; }
        friend bool operator==(const Embedding&, const Embedding&) = default;
    };

    struct Clustering {
        // Euclidean distance between centroids of unit-length embeddings, 0 ... 2.
        double threshold = 0.6;
        double warmStartFa = 0.07;
        double warmStartFb = 0.8;
        std::optional<std::int64_t> minSpeakers;
        std::optional<std::int64_t> maxSpeakers;
        std::optional<std::int64_t> numSpeakers;
        // Per-window constrained assignment of local speakers instead of independent best match.
        bool constrainedAssignment = true;

        static Clustering community() { return {}; }
        friend bool operator==(const Clustering&, const Clustering&) = default;
    };

    struct VBx {
        std::int64_t maxIterations = 20;
        double convergenceTolerance = 0.0001;

        static VBx community() { return {}; }
        friend bool operator==(const VBx&, const VBx&) = default;
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1;
        // At most one speaker holds any instant.
        bool exclusiveSegments = false;

        static PostProcessing community() { return {}; }
        friend bool operator==(const PostProcessing&, const PostProcessing&) = default;
    };

    struct ZeroVoteReembed {
        bool enabled = false;
        double minDurationSeconds = 0.4;

        static ZeroVoteReembed disabled() { return {}; }
        friend bool operator==(const ZeroVoteReembed&, const ZeroVoteReembed&) = default;
    };

    struct Export {
        std::optional<std::string> embeddingsPath;

        static Export none() { return {}; }
        friend bool operator==(const Export&, const Export&) = default;
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    ZeroVoteReembed zeroVoteReembed;
    // Named exportConfig: `export` is a keyword.
    Export exportConfig;
    bool exposeChunkEmbeddings = false;

    static OfflineDiarizerConfig defaults() { return {}; }

    // The flattened initialiser: the fields it does not take keep their defaults.
    static OfflineDiarizerConfig flattened(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                                           std::int64_t sampleRate, double segmentationStepRatio,
                                           std::int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
                                           EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration,
                                           double minGapDuration, bool exclusiveSegments, float speechOnsetThreshold,
                                           float speechOffsetThreshold, double segmentationMinDurationOn,
                                           double segmentationMinDurationOff, std::int64_t maxVBxIterations,
                                           double convergenceTolerance, std::optional<std::string> embeddingExportPath);

    // Window and step in samples, truncated toward zero (160000 and 32000 by default); the step is
    // at least 1. A product outside the 64-bit range saturates, NaN gives 0: validate() refuses both.
    std::int64_t samplesPerWindow() const;
    std::int64_t samplesPerStep() const;

    // Throws OfflineDiarizationError (invalidConfiguration or invalidBatchSize) for the first
    // setting out of range; the window must also hold a finite number of samples up to 2^31.
    void validate() const;

    // Copies with other speaker-count limits; nothing is validated.
    OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
    OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;

    // The flattened view: each reads and writes one section field.
    double& clusteringThreshold() { return clustering.threshold; }
    double clusteringThreshold() const { return clustering.threshold; }
    double& Fa() { return clustering.warmStartFa; }
    double Fa() const { return clustering.warmStartFa; }
    double& Fb() { return clustering.warmStartFb; }
    double Fb() const { return clustering.warmStartFb; }
    double& windowDuration() { return segmentation.windowDurationSeconds; }
    double windowDuration() const { return segmentation.windowDurationSeconds; }
    std::int64_t& sampleRate() { return segmentation.sampleRate; }
    std::int64_t sampleRate() const { return segmentation.sampleRate; }
    double& segmentationStepRatio() { return segmentation.stepRatio; }
    double segmentationStepRatio() const { return segmentation.stepRatio; }
    std::int64_t& embeddingBatchSize() { return embedding.batchSize; }
    std::int64_t embeddingBatchSize() const { return embedding.batchSize; }
    bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
    bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
    EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
    EmbeddingSkipStrategy embeddingSkipStrategy() const { return embedding.skipStrategy; }
    double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
    double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
    double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
    double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
    bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
    bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
    float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
    float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
    float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
    float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
    double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
    double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
    double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
    double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
    std::int64_t& maxVBxIterations() { return vbx.maxIterations; }
    std::int64_t maxVBxIterations() const { return vbx.maxIterations; }
    double& convergenceTolerance() { return vbx.convergenceTolerance; }
    double convergenceTolerance() const { return vbx.convergenceTolerance; }
    std::optional<std::string>& embeddingExportPath() { return exportConfig.embeddingsPath; }
    const std::optional<std::string>& embeddingExportPath() const { return exportConfig.embeddingsPath; }

    friend bool operator==(const OfflineDiarizerConfig&, const OfflineDiarizerConfig&) = default;
};

}  // namespace vocalith

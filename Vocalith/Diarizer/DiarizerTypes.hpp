#pragma once
// Settings and results of the diarizers: the chunked diarizer's configuration, the result with its
// speaker turns, per-chunk embeddings and stage timings, model paths and the audio check result.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vocalith {

struct DiarizerConfig {
    // Cosine-distance threshold of the speaker database; it joins speakers below 1.2 × this and
    // updates their embeddings below 0.8 × this.
    float clusteringThreshold = 0.7f;
    // Shortest reported segment, seconds; also the least speech that creates a speaker.
    float minSpeechDuration = 1.0f;
    // Handed to the speaker database, seconds.
    float minEmbeddingUpdateDuration = 2.0f;
    // Carried only; the chunked pipeline does not consult it.
    float minSilenceGap = 0.5f;
    // Carried only (−1: not fixed).
    int numClusters = -1;
    // Least summed activity, in frames, of a chunk's local speaker before it is embedded.
    float minActiveFramesCount = 10.0f;
    // Results carry the speaker database and the timings.
    bool debugMode = false;
    // Seconds, taken to the nearest whole second.
    float chunkDuration = 10.0f;
    float chunkOverlap = 0.0f;
    // Results carry the per-chunk embeddings.
    bool exposeChunkEmbeddings = false;

    static DiarizerConfig defaults() { return {}; }

    friend bool operator==(const DiarizerConfig&, const DiarizerConfig&) = default;
};

// One speaker turn. Each segment made gets a fresh random UUID (upper-case text) as its identity.
struct TimedSpeakerSegment {
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    std::string id;
    std::string speakerId;
    std::vector<float> embedding;
    float startTimeSeconds;
    float endTimeSeconds;
    float qualityScore;

    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

// The embedding of one local speaker of one chunk.
struct ChunkEmbedding {
    std::string speakerId;
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    std::vector<float> embedding256;
    // Projected features of the offline pipeline; empty from the chunked one.
    std::vector<double> rho128;

    friend bool operator==(const ChunkEmbedding&, const ChunkEmbedding&) = default;
};

// Stage durations, seconds. The two totals are derived when built from the stages and kept as
// read when decoded.
struct PipelineTimings {
    PipelineTimings() = default;
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

    double modelCompilationSeconds = 0;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double speakerClusteringSeconds = 0;
    double postProcessingSeconds = 0;
    double totalInferenceSeconds = 0;
    double totalProcessingSeconds = 0;

    // Each stage's share of the total processing time, in percent; empty unless the total is positive.
    std::map<std::string, double> stagePercentages() const;
    // The stage with the most seconds; the earlier stage wins a tie.
    std::string bottleneckStage() const;

    friend bool operator==(const PipelineTimings&, const PipelineTimings&) = default;
};

struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    std::optional<std::unordered_map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    std::optional<PipelineTimings> timings;
};

struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};

struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;
    std::vector<std::string> issues;
};

// JSON objects with the field names as keys, in field order. Reading requires every key and raises
// nlohmann::json::exception on a missing key, a value of the wrong type or a number out of range.
void to_json(nlohmann::ordered_json& json, const ChunkEmbedding& embedding);
void from_json(const nlohmann::json& json, ChunkEmbedding& embedding);
void from_json(const nlohmann::ordered_json& json, ChunkEmbedding& embedding);
void to_json(nlohmann::ordered_json& json, const PipelineTimings& timings);
void from_json(const nlohmann::json& json, PipelineTimings& timings);
void from_json(const nlohmann::ordered_json& json, PipelineTimings& timings);

}  // namespace vocalith

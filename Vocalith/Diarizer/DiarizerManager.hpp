#pragma once
// Who spoke when, chunk by chunk, against a speaker database kept across calls: each chunk is
// segmented into up to three local speakers, each sufficiently active one is embedded and matched
// in the database, and its activity becomes timed segments under the database speaker's id.
// No lock: one caller at a time.
// Samples reach the models as a recording holds them: a sample that is not finite as silence, one
// beyond full scale as full scale.
#include "Vocalith/Diarizer/AudioValidation.hpp"
#include "Vocalith/Diarizer/DiarizerModels.hpp"
#include "Vocalith/Diarizer/DiarizerTypes.hpp"
#include "Vocalith/Diarizer/EmbeddingExtractor.hpp"
#include "Vocalith/Diarizer/SegmentationProcessor.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Speaker/SpeakerManager.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

// The frame-to-time mapping of one chunk: frame f starts at start + f × step.
struct SlidingWindow {
    double start = 0;
    double duration = 0.0619375;
    double step = 0.016875;
};

struct ChunkTimings {
    double segmentation = 0;
    double embeddingExtraction = 0;
    double speakerClustering = 0;
};

class DiarizerManager {
public:
    // Length of the segmentation model's input, whatever the chunk length.
    static constexpr int64_t modelWindowSamples = 160000;
    static constexpr double frameStep = 0.016875;
    static constexpr double frameDuration = 0.0619375;
    static constexpr float onsetThreshold = 0.3f;
    static constexpr float overlapOnsetThreshold = 0.15f;
    static constexpr float overlapCut = 2.0f;
    static constexpr float embeddingNormScale = 10.0f;

    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaults());
    DiarizerManager(const DiarizerManager&) = delete;
    DiarizerManager& operator=(const DiarizerManager&) = delete;

    bool isAvailable() const { return models_.has_value(); }
    std::shared_ptr<coreml::MLModel> segmentationModel() const;

    // Takes the model set and makes a new embedding extractor for it.
    void initialize(DiarizerModels models);
    // Drops the models; the extractor and the speaker database stay.
    void cleanup();

    bool validateEmbedding(const std::vector<float>& embedding) const;
    AudioValidationResult validateAudio(std::span<const float> samples) const;
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // One embedding of the recording's first 10 s (a shorter one repeated). Throws notInitialized,
    // processingFailed when the segmentation model declares no usable "segments" frame count, and
    // embeddingExtractionFailed.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);

    // Throws DiarizerError::notInitialized without models; processingFailed, before any chunk, for
    // a sample rate below 1 or chunk settings that give no positive step or no representable size.
    // Model and allocation errors pass through (the database keeps what earlier chunks did to it).
    DiarizationResult performCompleteDiarization(std::span<const float> samples, int64_t sampleRate = 16000,
                                                 double atTime = 0,
                                                 const std::function<void(double)>& progressHandler = {});

    AppLogger logger;
    const DiarizerConfig config;
    SegmentationProcessor segmentationProcessor;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor;
    SpeakerManager speakerManager;

private:
    struct ChunkResult {
        std::vector<TimedSpeakerSegment> segments;
        std::vector<ChunkEmbedding> chunkEmbeddings;
        ChunkTimings timings;
    };

    ChunkResult processChunkWithSpeakerTracking(std::span<const float> chunk, int64_t chunkIndex, double chunkOffset,
                                                const DiarizerModels& models, int64_t chunkSize,
                                                std::vector<float>& chunkBuffer);
    static std::vector<float> calculateSpeakerActivities(const SpeakerSegments& segmentation);
    std::vector<TimedSpeakerSegment> createTimedSegments(const SpeakerSegments& segmentation,
                                                         const SlidingWindow& slidingWindow,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& speakerIds,
                                                         const std::vector<float>& activities) const;
    std::optional<TimedSpeakerSegment> createSegmentIfValid(std::size_t speakerIndex, int64_t startFrame,
                                                            int64_t endFrame, const SlidingWindow& slidingWindow,
                                                            const std::vector<std::vector<float>>& embeddings,
                                                            const std::vector<std::string>& speakerIds,
                                                            const std::vector<float>& activities) const;
    static std::vector<ChunkEmbedding> buildChunkEmbeddings(int64_t chunkIndex,
                                                            const std::vector<std::string>& speakerIds,
                                                            const std::vector<std::vector<float>>& embeddings,
                                                            const SpeakerSegments& segmentation,
                                                            const SlidingWindow& slidingWindow);

    std::optional<DiarizerModels> models_;
    AudioValidation audioValidation_;
};

}  // namespace vocalith

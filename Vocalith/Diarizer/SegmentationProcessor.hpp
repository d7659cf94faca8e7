#pragma once
// Runs the speaker-segmentation model on one chunk and decodes its per-frame powerset classes
// into 0/1 activity of three local speakers.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryOptimizer.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vocalith {

// [batch][frame][speaker], each value 0 or 1, three speakers per frame.
using SpeakerSegments = std::vector<std::vector<std::vector<float>>>;

struct SegmentationProcessor {
    // Classes of the powerset table (none, the three speakers, the three pairs).
    static constexpr int64_t powersetClasses = 7;
    static constexpr int64_t speakersPerFrame = 3;

    SegmentationProcessor();

    // The first chunkSize samples (zero-padded) as "audio" [1, 1, chunkSize]. Throws
    // DiarizerError::processingFailed when "segments" is missing or is not [batches ≥ 1, frames ≥ 1,
    // 1 … 7 classes]; allocation and prediction errors pass through.
    std::pair<SpeakerSegments, std::shared_ptr<coreml::MLFeatureProvider>> getSegments(
        std::span<const float> audioChunk, const coreml::MLModel& segmentationModel, int64_t chunkSize) const;

    // Each frame's highest-scoring class (the first of equal maxima) as its speakers' activity.
    SpeakerSegments powersetConversionOptimized(const std::vector<std::vector<std::vector<float>>>& scores) const;
    // The same result without the aligned work array.
    static SpeakerSegments powersetConversionFallback(const std::vector<std::vector<std::vector<float>>>& scores);

    AppLogger logger;
    // Shared by copies: the pool guards itself.
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;

private:
    SpeakerSegments processSegmentsOptimized(const coreml::MLMultiArray& output) const;
};

}  // namespace vocalith

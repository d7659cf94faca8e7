#pragma once
// The first stage of the offline pipeline: a window slides over the whole recording with a fixed
// step, the windows go through the segmentation model in batches, and every frame is decoded from
// powerset-class scores into log-probabilities and the activity of three local speakers. Each
// decoded window can be handed on at once, while later windows are still being segmented.
#include "Vocalith/Diarizer/Offline/Clustering/DiarizationSignposts.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineTypes.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioSampleSource.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryOptimizer.hpp"
#include "platform/coreml/MLModel.hpp"

#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

namespace vocalith {

struct OfflineSegmentationProcessor {
    using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

    AppLogger logger{"OfflineSegmentation"};
    platform::Signposter signposter = diarizationSignposter();
    // Pools the model inputs; one processor serves one process() call at a time.
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer = std::make_shared<ANEMemoryOptimizer>();
    // Class → active local speakers; class 7 is all three.
    std::vector<std::vector<int>> powerset = {{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};

    // Expects a configuration that passed validate(). The handler is called once per decoded
    // window, in order, until it answers stop; the whole output is returned either way. Throws
    // OfflineDiarizationError (noSpeechDetected for empty audio, processingFailed for unusable
    // model outputs); model errors, allocation errors and platform::CancellationError (before
    // each batch and each prediction) pass through.
    SegmentationOutput process(const AudioSampleSource& audioSource, const coreml::MLModel& segmentationModel,
                               const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = nullptr,
                               std::stop_token stop = {}) const;
};

}  // namespace vocalith

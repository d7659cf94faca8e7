#pragma once
// Turns a chunk of audio and one frame mask per local speaker into one 256-value speaker
// embedding per mask with the speaker-embedding model; 256 zeros stand for no embedding.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryOptimizer.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vocalith {

class EmbeddingExtractor {
public:
    static constexpr int64_t embeddingSize = 256;
    // Samples of one model window (10 s at 16 kHz).
    static constexpr int64_t windowSamples = 160000;

    explicit EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel);
    EmbeddingExtractor(const EmbeddingExtractor&) = delete;
    EmbeddingExtractor& operator=(const EmbeddingExtractor&) = delete;

    // One embedding per mask, in mask order; masks whose activity is below the threshold get zeros
    // without a prediction. The first mask's length sets the frame count; a shorter mask is copied
    // as far as it reaches. Throws DiarizerError::embeddingExtractionFailed for an "embedding" of
    // fewer than 256 values; allocation and prediction errors pass through.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold) const;

    const std::shared_ptr<coreml::MLModel>& wespeakerModel() const { return wespeakerModel_; }

private:
    static void fillWaveformBuffer(std::span<const float> audio, coreml::MLMultiArray& buffer);
    static void fillMaskBufferOptimized(const std::vector<std::vector<float>>& masks, int64_t numMasksInChunk,
                                        std::size_t speakerIndex, coreml::MLMultiArray& buffer);
    std::vector<float> extractEmbeddingOptimized(const coreml::MLFeatureProvider& from, int64_t speakerIndex) const;

    std::shared_ptr<coreml::MLModel> wespeakerModel_;
    AppLogger logger_;
    std::unique_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace vocalith

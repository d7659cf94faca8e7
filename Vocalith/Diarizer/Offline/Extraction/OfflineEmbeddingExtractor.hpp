#pragma once
// Speaker embeddings of the offline pipeline: every segmentation window goes through the filter-bank
// model, every local speaker of the window with a usable activity mask through the embedding model
// (mask as frame weights), and the embeddings through the PLDA transform in batches. Also embeds
// arbitrary time spans of the audio, looped to the window length.
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineTypes.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioSampleSource.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryOptimizer.hpp"
#include "platform/concurrency/Channel.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vocalith {

struct OfflineEmbeddingExtractor {
    // A half-open range of seconds.
    using Span = std::pair<double, double>;
    // A half-open range of sample indices.
    using SampleRange = std::pair<int64_t, int64_t>;

    // Resolves feature names and shapes. A model lacking one of the five features is logged at
    // error level and refused with OfflineDiarizationError::processingFailed carrying that line.
    OfflineEmbeddingExtractor(std::shared_ptr<const coreml::MLModel> fbankModel,
                              std::shared_ptr<const coreml::MLModel> embeddingModel,
                              std::optional<PLDATransform> pldaTransform, OfflineDiarizerConfig config);

    std::shared_ptr<const coreml::MLModel> fbankModel;
    std::shared_ptr<const coreml::MLModel> embeddingModel;
    std::optional<PLDATransform> pldaTransform;
    OfflineDiarizerConfig config;
    AppLogger logger{"OfflineEmbedding"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer = std::make_shared<ANEMemoryOptimizer>();
    std::string fbankInputName = "audio";
    std::string fbankOutputName = "fbank_features";
    std::string fbankFeatureName = "fbank_features";
    std::string weightInputName = "weights";
    std::vector<int64_t> fbankInputShape;
    std::vector<int64_t> weightInputShape;
    int64_t audioSampleCount = 0;
    int64_t weightFrameCount = 0;
    int64_t modelBatchLimit = 1;
    std::string embeddingOutputName = "embedding";

    // Records in the order the windows arrive, local speakers ascending within a window. Errors of
    // the models, allocation and platform::CancellationError pass through; nothing partial is kept.
    std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio,
                                                  const SegmentationOutput& segmentation,
                                                  std::stop_token stop = {}) const;
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  const SegmentationOutput& segmentation,
                                                  std::stop_token stop = {}) const;
    // Consumes the channel until it ends; the producer's error is rethrown.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  platform::Channel<SegmentationChunk>& segmentationStream,
                                                  std::stop_token stop = {}) const;

    // The embedding of the span's first window-length piece.
    std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds, double endSeconds,
                                 std::stop_token stop = {}) const;
    // One embedding per span, the mean over its window-length pieces (each looped to a window).
    std::vector<std::vector<float>> embedSpans(const AudioSampleSource& audioSource, const std::vector<Span>& spans,
                                               std::stop_token stop = {}) const;

    static SampleRange sampleRange(double startSeconds, double endSeconds, int64_t sampleRate, int64_t sampleCount);
    static std::vector<SampleRange> spanPieces(SampleRange range, int64_t windowLength);
    static int64_t resolveElementCount(const coreml::MLMultiArrayConstraint* constraint, int64_t fallback);
    static int64_t dimensionHint(const coreml::MLMultiArrayConstraint* constraint);
    static std::vector<int64_t> sanitizedShape(const coreml::MLMultiArrayConstraint* constraint,
                                               const std::vector<int64_t>& fallback);

private:
    int64_t windowSamples() const;
    std::shared_ptr<coreml::MLMultiArray> prepareFbankInput(const float* chunkPointer, int64_t length) const;
    std::shared_ptr<coreml::MLMultiArray> prepareWeightsInput(const std::vector<float>& weights) const;
    // The stop reaches into the predictions: a stop ends them with platform::CancellationError.
    std::vector<std::shared_ptr<coreml::MLMultiArray>> runFbankBatch(
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& audioArrays, const std::stop_token& stop = {}) const;
    std::shared_ptr<coreml::MLMultiArray> runFbankModel(const std::shared_ptr<coreml::MLMultiArray>& audioArray,
                                                        const std::stop_token& stop = {}) const;
    std::vector<std::vector<float>> runEmbeddingBatch(
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& fbankFeatures,
        const std::shared_ptr<coreml::MLMultiArray>& weightsArray, const std::stop_token& stop = {}) const;
    std::vector<float> runEmbeddingModel(const std::shared_ptr<coreml::MLMultiArray>& fbankFeatures,
                                         const std::shared_ptr<coreml::MLMultiArray>& weightsArray,
                                         const std::stop_token& stop = {}) const;
    static void recenterOnSignal(coreml::MLMultiArray& features, const coreml::MLMultiArray& audio);
    std::vector<std::vector<float>> embedWindows(const AudioSampleSource& audioSource,
                                                 const std::vector<std::pair<std::size_t, SampleRange>>& pieces,
                                                 std::size_t spanCount, std::stop_token stop) const;
    void performEmbeddingWarmup(const std::stop_token& stop) const;

    struct Run;
};

}  // namespace vocalith

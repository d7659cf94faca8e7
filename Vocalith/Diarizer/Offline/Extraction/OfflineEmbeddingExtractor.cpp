/*
 * Turns audio and per-speaker frame weights into embeddings with two models: the FBANK model makes
 * features from a window of samples, and the embedding model reduces them to a vector under a
 * weight mask. Extraction reads segmentation chunks from a stream, batches their windows through
 * the first model, runs the second per usable speaker mask, and adds a PLDA-projected vector in
 * batches. Span embedding uses the same model helpers with uniform weights and no PLDA step. The
 * constructor fixes the input shapes and batch limit that both paths rely on, and a Run object
 * holds the mutable state of one extraction.
 */
#include "Vocalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Core/ProfilingLine.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/SilenceAwareFbank.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/WeightInterpolation.hpp"
#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/Shared/ModelBuffers/ZeroCopyFeatureProvider.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

namespace vocalith {
namespace {

using Clock = std::chrono::steady_clock;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Serves two purposes in processChunk: a speaker counts as active in a frame above this weight,
// and the first and last mask frames above it set a record's start and end.
constexpr float kOverlapThreshold = 0.001f;
// Used when the `weights` input declares no positive size in its last two dimensions.
constexpr int64_t kDefaultWeightFrames = 589;
// Values of one model input as the models declare it, with the free dimensions filled in: 64 MiB
// of floats, where a batch of 32 ten-second windows at 16 kHz holds 5,120,000.
constexpr int64_t kMaxInputElements = int64_t{1} << 24;

// The function-local static is built on the first call and shared afterwards, with thread-safe
// initialization guaranteed by the language.
const AppLogger& profilingLogger() {
    static const AppLogger instance("OfflineEmbedding");
    return instance;
}

// Keeps fractions of a millisecond, which an integer duration_cast would drop before the averages
// are formed.
double millisecondsOf(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Returns a pointer into the caller's map, or null for an absent name, so the result is valid no
// longer than that map's entry.
const coreml::MLFeatureDescription* feature(const std::map<std::string, coreml::MLFeatureDescription>& features,
                                            const std::string& name) {
    const auto it = features.find(name);
    return it == features.end() ? nullptr : &it->second;
}

// Rounds half away from zero and clamps in double, so that no out-of-range value is converted.
int64_t roundedClamp(double value, int64_t lower, int64_t upper) {
    const double rounded = std::round(value);
    // The negated comparison also catches NaN, which compares false and therefore yields `lower`
    // instead of reaching the cast.
    if (!(rounded > static_cast<double>(lower))) return lower;
    // Testing with >= matters for very large bounds: INT64_MAX becomes 2^63 as a double, and
    // converting that value back would be out of range.
    if (rounded >= static_cast<double>(upper)) return upper;
    return static_cast<int64_t>(rounded);
}

// Formats a shape for log and error text, so {1, 1, 160000} reads "1×1×160000".
std::string joinedShape(const std::vector<int64_t>& shape) {
    std::vector<std::string> parts;
    for (const int64_t entry : shape) parts.push_back(std::to_string(entry));
    return joined(parts, "×");
}

// Wraps each feature map in its own provider and keeps the order, which lets callers match output
// i to input i.
std::vector<std::shared_ptr<const coreml::MLFeatureProvider>> providers(
    const std::vector<std::map<std::string, MLFeatureValue>>& features) {
    std::vector<std::shared_ptr<const coreml::MLFeatureProvider>> batch;
    batch.reserve(features.size());
    for (const auto& entry : features) batch.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(entry));
    return batch;
}

}  // namespace

// Checks that both models expose the expected inputs and outputs, then derives the sample count,
// weight frame count and input shapes. Any refusal throws, so an extractor that exists has passed
// these checks and the other methods do not repeat them.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<const coreml::MLModel> fbankModel_,
                                                     std::shared_ptr<const coreml::MLModel> embeddingModel_,
                                                     std::optional<PLDATransform> pldaTransform_,
                                                     OfflineDiarizerConfig config_)
    : fbankModel(std::move(fbankModel_)),
      embeddingModel(std::move(embeddingModel_)),
      pldaTransform(std::move(pldaTransform_)),
      config(std::move(config_)) {
    // Logs and then throws, so the code after a failed check is not reached and the pointers
    // tested there can be dereferenced below.
    const auto refuse = [&](const std::string& line) {
        logger.error(line);
        throw OfflineDiarizationError::processingFailed(line);
    };
    // Raised to at least 1 so that shape resolution still has a positive fallback when the
    // configured window is empty; embedWindows does its own check on the unraised value.
    const int64_t window = std::max<int64_t>(windowSamples(), 1);
    const auto& fbankDescription = fbankModel->modelDescription();
    const auto& embeddingDescription = embeddingModel->modelDescription();
    const auto* audio = feature(fbankDescription.inputDescriptionsByName, fbankInputName);
    if (!audio || !audio->multiArrayConstraint)
        refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    const auto* fbankOut = feature(fbankDescription.outputDescriptionsByName, fbankOutputName);
    if (!fbankOut || fbankOut->type != coreml::MLFeatureType::multiArray)
        refuse("FBANK model missing `fbank_features` multiarray output");
    const auto* fbankIn = feature(embeddingDescription.inputDescriptionsByName, fbankFeatureName);
    if (!fbankIn || fbankIn->type != coreml::MLFeatureType::multiArray)
        refuse("Embedding model missing `fbank_features` multiarray input");
    const auto* weights = feature(embeddingDescription.inputDescriptionsByName, weightInputName);
    if (!weights || !weights->multiArrayConstraint) refuse("Embedding model missing `weights` multiarray input");
    if (!feature(embeddingDescription.outputDescriptionsByName, embeddingOutputName))
        refuse("Embedding model missing `embedding` multiarray output");

    const auto* audioConstraint = &*audio->multiArrayConstraint;
    // The model's declared length may shorten the window but cannot lengthen it. With a
    // 160000-sample window, a declared 80000 gives 80000 and a declared 240000 gives 160000.
    audioSampleCount = std::max<int64_t>(1, std::min(resolveElementCount(audioConstraint, window), window));
    // The fallback holds ones with the sample count last, and has at least as many entries as the
    // declaration has dimensions. A declared [0, 1, 160000] with a 160000-sample window gets the
    // fallback [1, 1, 160000], and its free first dimension becomes 1.
    std::vector<int64_t> fbankFallback(static_cast<std::size_t>(std::max<int64_t>(3, dimensionHint(audioConstraint))),
                                       1);
    fbankFallback.back() = audioSampleCount;
    fbankInputShape = sanitizedShape(audioConstraint, fbankFallback);

    const auto* weightsConstraint = &*weights->multiArrayConstraint;
    weightFrameCount = std::max<int64_t>(1, resolveElementCount(weightsConstraint, kDefaultWeightFrames));
    // Same scheme as for the audio input, with a minimum rank of 2: a declared [0, 589] resolves
    // to 589 frames and the shape [1, 589].
    std::vector<int64_t> weightFallback(
        static_cast<std::size_t>(std::max<int64_t>(2, dimensionHint(weightsConstraint))), 1);
    weightFallback.back() = weightFrameCount;
    weightInputShape = sanitizedShape(weightsConstraint, weightFallback);
    // A zero dimension in a declaration hides the others from the runtime's own size check.
    if (!checkedSize(fbankInputShape, kMaxInputElements))
        refuse("FBANK model declares an `audio` input of [" + joinedShape(fbankInputShape) + "]");
    if (!checkedSize(weightInputShape, kMaxInputElements))
        refuse("Embedding model declares a `weights` input of [" + joinedShape(weightInputShape) + "]");
    // Clamps the configured batch size to 1..32, so 0 becomes 1 and 64 becomes 32. The lower bound
    // matters in embedWindows, whose loop advances by this number.
    modelBatchLimit = std::min<int64_t>(std::max<int64_t>(config.embedding.batchSize, 1), 32);

    logger.debug("Offline embedding configured with FBANK input " + fbankInputName + "[" +
                 joinedShape(fbankInputShape) + "] → " + fbankOutputName + "; embedding consumes " + fbankFeatureName +
                 " + " + weightInputName + "[" + joinedShape(weightInputShape) +
                 "] (frames=" + std::to_string(weightFrameCount) + "), maxBatch=" + std::to_string(modelBatchLimit) +
                 ", output=" + embeddingOutputName);
}

int64_t OfflineEmbeddingExtractor::windowSamples() const { return config.samplesPerWindow(); }

// Takes the last dimension if it is positive, otherwise the one before it, otherwise the fallback.
// For example [1, 589] and [589, 0] both give 589, while [0, 0] gives the fallback.
int64_t OfflineEmbeddingExtractor::resolveElementCount(const coreml::MLMultiArrayConstraint* constraint,
                                                       int64_t fallback) {
    if (!constraint || constraint->shape.empty()) return fallback;
    const auto& shape = constraint->shape;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

// Reports the rank of the declared input, consulting enumerated shapes, then the plain shape, then
// the size ranges. The order matches sanitizedShape, so a fallback sized from this hint covers
// each index of the shape chosen there.
int64_t OfflineEmbeddingExtractor::dimensionHint(const coreml::MLMultiArrayConstraint* constraint) {
    if (!constraint) return 0;
    const auto& flexible = constraint->shapeConstraint;
    if (!flexible.enumeratedShapes.empty() && !flexible.enumeratedShapes.front().empty())
        return static_cast<int64_t>(flexible.enumeratedShapes.front().size());
    if (!constraint->shape.empty()) return static_cast<int64_t>(constraint->shape.size());
    return static_cast<int64_t>(flexible.sizeRangeForDimension.size());
}

// Picks one concrete shape from the declaration: the first enumerated shape, else the plain shape,
// else the minimum of each range. Entries below 1 are then filled from the fallback, so the result
// has no zero or negative dimension.
std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(const coreml::MLMultiArrayConstraint* constraint,
                                                               const std::vector<int64_t>& fallback) {
    std::vector<int64_t> source;
    if (constraint) {
        const auto& flexible = constraint->shapeConstraint;
        if (!flexible.enumeratedShapes.empty() && !flexible.enumeratedShapes.front().empty())
            source = flexible.enumeratedShapes.front();
        else if (!constraint->shape.empty())
            source = constraint->shape;
        else
            for (const auto& range : flexible.sizeRangeForDimension) source.push_back(range.minimum);
    }
    // With nothing declared, the fallback itself becomes the shape, its entries raised to at least
    // 1.
    if (source.empty()) {
        source = fallback;
        for (auto& entry : source) entry = std::max<int64_t>(entry, 1);
        return source;
    }
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] >= 1) continue;
        // Replacement goes by position. An index past the end of the fallback takes its last
        // entry, which the constructor's calls do not need because their fallbacks are at least as
        // long as the source.
        const int64_t replacement = i < fallback.size() ? fallback[i] : (fallback.empty() ? 1 : fallback.back());
        source[i] = std::max<int64_t>(replacement, 1);
    }
    return source;
}

// Copies the samples to the front of a fresh array shaped for the FBANK input. The copy stops at
// the smallest of the given length, audioSampleCount and the array's own size; elements after it
// keep what createAlignedArray put there. A length of zero or less copies nothing.
std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::prepareFbankInput(const float* chunkPointer,
                                                                           int64_t length) const {
    auto array = memoryOptimizer->createAlignedArray(fbankInputShape, MLMultiArrayDataType::float32);
    const int64_t count = std::max<int64_t>(0, std::min({length, audioSampleCount, array->count()}));
    if (count > 0) std::memcpy(array->dataAs<float>(), chunkPointer, static_cast<std::size_t>(count) * sizeof(float));
    return array;
}

// The same bounded copy for the weights. The caller is expected to have resampled them to
// weightFrameCount, because a longer vector is cut off here and not rescaled.
std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::prepareWeightsInput(const std::vector<float>& weights) const {
    auto array = memoryOptimizer->createAlignedArray(weightInputShape, MLMultiArrayDataType::float32);
    const int64_t count = std::min({static_cast<int64_t>(weights.size()), weightFrameCount, array->count()});
    if (count > 0) std::memcpy(array->dataAs<float>(), weights.data(), static_cast<std::size_t>(count) * sizeof(float));
    return array;
}

// Adjusts FBANK features in place, using the audio they came from to decide which frames are
// silent. Arrays that are not float32, or features that are not four-dimensional, are left
// unchanged without an error.
void OfflineEmbeddingExtractor::recenterOnSignal(MLMultiArray& features, const MLMultiArray& audio) {
    if (features.dataType() != MLMultiArrayDataType::float32 || audio.dataType() != MLMultiArrayDataType::float32 ||
        features.shape().size() != 4)
        return;
    // Dimension 2 is read as bands and dimension 3 as frames. The strides are passed along with
    // them, so recenter can step through the array without assuming that rows are packed.
    const int64_t bands = features.shape()[2];
    const int64_t frames = features.shape()[3];
    const auto silent = SilenceAwareFbank::silentFrames(
        std::span<const float>(audio.dataAs<const float>(), static_cast<std::size_t>(audio.count())), frames);
    SilenceAwareFbank::recenter(features.dataAs<float>(), bands, features.strides()[2], features.strides()[3], silent);
}

// Runs one prediction per audio array and returns the features in the same order, already
// recentered. A differing output count or a missing output throws, so callers never get a partial
// batch.
std::vector<std::shared_ptr<MLMultiArray>> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<std::shared_ptr<MLMultiArray>>& audioArrays, const std::stop_token& stop) const {
    if (audioArrays.empty()) return {};
    std::vector<std::map<std::string, MLFeatureValue>> inputs;
    for (const auto& array : audioArrays)
        inputs.push_back({{fbankInputName, MLFeatureValue::featureValueWithMultiArray(array)}});
    const auto outputs = stoppablePredictions(*fbankModel, providers(inputs), stop);
    if (outputs.size() != audioArrays.size())
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(outputs.size()) +
                                                        " outputs for " + std::to_string(audioArrays.size()) +
                                                        " inputs");
    std::vector<std::shared_ptr<MLMultiArray>> features;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto value = outputs[i]->featureValue(fbankOutputName);
        if (!value || !value->multiArrayValue())
            throw OfflineDiarizationError::processingFailed("FBANK model missing " + fbankOutputName +
                                                            " output at batch index " + std::to_string(i));
        auto array = value->multiArrayValue();
        // Output i must be paired with audio i, since the silent frames are found in that window's
        // own samples.
        recenterOnSignal(*array, *audioArrays[i]);
        features.push_back(std::move(array));
    }
    return features;
}

// Single-window form of runFbankBatch, used by the warmup.
std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::runFbankModel(const std::shared_ptr<MLMultiArray>& audioArray,
                                                                       const std::stop_token& stop) const {
    auto features = runFbankBatch({audioArray}, stop);
    if (features.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return features.front();
}

// Pairs each feature array with the same weights array, so a batch can share one mask but not mix
// masks. That suits embedWindows with its uniform weights; processChunk has a different mask per
// speaker and goes through runEmbeddingModel one at a time.
std::vector<std::vector<float>> OfflineEmbeddingExtractor::runEmbeddingBatch(
    const std::vector<std::shared_ptr<MLMultiArray>>& fbankFeatures, const std::shared_ptr<MLMultiArray>& weightsArray,
    const std::stop_token& stop) const {
    if (fbankFeatures.empty()) return {};
    std::vector<std::map<std::string, MLFeatureValue>> inputs;
    for (const auto& features : fbankFeatures)
        inputs.push_back({{fbankFeatureName, MLFeatureValue::featureValueWithMultiArray(features)},
                          {weightInputName, MLFeatureValue::featureValueWithMultiArray(weightsArray)}});
    const auto outputs = stoppablePredictions(*embeddingModel, providers(inputs), stop);
    if (outputs.size() != fbankFeatures.size())
        throw OfflineDiarizationError::processingFailed("Embedding batch produced " + std::to_string(outputs.size()) +
                                                        " outputs for " + std::to_string(fbankFeatures.size()) +
                                                        " inputs");
    std::vector<std::vector<float>> embeddings;
    for (const auto& output : outputs) {
        const auto value = output->featureValue(embeddingOutputName);
        if (!value || !value->multiArrayValue())
            throw OfflineDiarizationError::processingFailed("Embedding model missing " + embeddingOutputName +
                                                            " output");
        const auto& array = *value->multiArrayValue();
        std::vector<float> embedding(static_cast<std::size_t>(array.count()));
        // Reads element by element through valueAt and casts to float, flattening the output into
        // one vector whatever its declared shape.
        for (int64_t j = 0; j < array.count(); ++j)
            embedding[static_cast<std::size_t>(j)] = static_cast<float>(array.valueAt(j));
        embeddings.push_back(std::move(embedding));
    }
    return embeddings;
}

// Runs a batch of one and moves the vector out, which is fine because the local batch is discarded
// on return.
std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const std::shared_ptr<MLMultiArray>& fbankFeatures,
                                                                const std::shared_ptr<MLMultiArray>& weightsArray,
                                                                const std::stop_token& stop) const {
    auto embeddings = runEmbeddingBatch({fbankFeatures}, weightsArray, stop);
    if (embeddings.empty()) throw OfflineDiarizationError::processingFailed("Embedding model produced no output");
    return std::move(embeddings.front());
}

// Sends freshly created input arrays through both models and discards the result, so any first-use
// cost of the models is paid before the timed work in extractEmbeddings starts.
void OfflineEmbeddingExtractor::performEmbeddingWarmup(const std::stop_token& stop) const {
    const auto audio = memoryOptimizer->createAlignedArray(fbankInputShape, MLMultiArrayDataType::float32);
    const auto features = runFbankModel(audio, stop);
    const auto weights = memoryOptimizer->createAlignedArray(weightInputShape, MLMultiArrayDataType::float32);
    (void)runEmbeddingModel(features, weights, stop);
}

// Wraps the in-memory samples in a source that lives on this stack frame until the nested call has
// returned.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
    const ArrayAudioSampleSource source(audio);
    return extractEmbeddings(source, segmentation, std::move(stop));
}

// Converts a finished segmentation into the stream form, so both entry points share one
// implementation. The chunks are queued before the first is read, on this same thread.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
    platform::Channel<SegmentationChunk> stream;
    const auto chunks = std::max<int64_t>(segmentation.numChunks, 0);
    for (int64_t c = 0; c < chunks; ++c) {
        const auto index = static_cast<std::size_t>(c);
        // Chunks without weights are left out, but chunkIndex still comes from the original
        // position. If chunk 1 of three is empty, the stream carries indices 0 and 2.
        if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].empty()) continue;
        SegmentationChunk chunk;
        chunk.chunkIndex = c;
        // A missing offset is estimated as if windows followed each other without overlap: with
        // 10-second windows, chunk 3 starts at 30 s.
        chunk.chunkOffsetSeconds = index < segmentation.chunkOffsets.size()
                                       ? segmentation.chunkOffsets[index]
                                       : config.segmentation.windowDurationSeconds * static_cast<double>(c);
        chunk.frameDuration = segmentation.frameDuration;
        if (index < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[index];
        chunk.speakerWeights = segmentation.speakerWeights[index];
        stream.send(std::move(chunk));
    }
    // Marks the end of the stream, which the reading loop depends on to stop instead of waiting
    // for more chunks.
    stream.finish();
    return extractEmbeddings(audioSource, stream, std::move(stop));
}

// The state of one stream extraction.
struct OfflineEmbeddingExtractor::Run {
    // What processChunk needs to know about a window once its audio has been queued; fbankInfos[i]
    // describes fbankArrays[i].
    struct BatchInfo {
        int64_t chunkIndex = 0;
        double chunkOffsetSeconds = 0;
        double frameDuration = 0;
        FrameTable speakerWeights;
    };
    // A finished mask waiting for its PLDA vector. pendingRecords[i] belongs to
    // pendingEmbeddings[i], so the two vectors are filled and cleared together.
    struct Pending {
        int64_t chunkIndex = 0;
        int64_t speakerIndex = 0;
        int64_t startFrame = 0;
        int64_t endFrame = 0;
        std::vector<float> frameWeights;
        double startTime = 0;
        double endTime = 0;
    };
    // The last mask of a speaker index that was really sent through the embedding model, with the
    // vector it produced.
    struct Cached {
        std::vector<float> mask;
        std::vector<float> embedding;
    };

    Run(const OfflineEmbeddingExtractor& extractor, std::stop_token stop)
        : extractor(extractor), stop(std::move(stop)) {}

    // Held by reference, so a Run must not outlive the extractor; extractEmbeddings keeps it as a
    // local.
    const OfflineEmbeddingExtractor& extractor;
    std::stop_token stop;
    // Number of embeddings collected before a PLDA call. It does not size the embedding model's
    // batches, which hold one mask here.
    int64_t embeddingBatchSize = 1;
    int64_t fbankBatchSize = 1;
    std::vector<std::shared_ptr<MLMultiArray>> fbankArrays;
    std::vector<BatchInfo> fbankInfos;
    std::vector<std::vector<float>> pendingEmbeddings;
    std::vector<Pending> pendingRecords;
    std::vector<TimedEmbedding> results;
    // Keyed by speaker index, and filled only under the mask similarity strategy.
    std::map<int64_t, Cached> skipCache;
    int64_t windows = 0, maskEvaluations = 0, validMasks = 0, fallbackMasks = 0, emptyMasks = 0, skippedMasks = 0;
    int64_t fbankBatches = 0, pldaBatches = 0, pldaRows = 0;
    double maskWeightSum = 0;
    Clock::duration fbankTime{}, maskTime{}, resampleTime{}, embeddingTime{}, pldaTime{};

    bool skipsBySimilarity() const {
        return extractor.config.embedding.skipStrategy.kind ==
               OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity;
    }

    // Runs the queued windows through the FBANK model, then handles them in arrival order, which
    // keeps the results ordered by chunk and then by speaker. Does nothing when the queue is
    // empty, so the final call after the loop needs no check.
    void flushFbankBatch() {
        if (fbankArrays.empty()) return;
        const auto start = Clock::now();
        const auto features = extractor.runFbankBatch(fbankArrays, stop);
        fbankTime += Clock::now() - start;
        ++fbankBatches;
        if (features.size() != fbankInfos.size())
            throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                            std::to_string(features.size()) + " vs " +
                                                            std::to_string(fbankInfos.size()) + ")");
        for (std::size_t i = 0; i < features.size(); ++i) processChunk(fbankInfos[i], features[i]);
        // Cleared after each batch, so an embedding can be reused between windows of one FBANK
        // batch but not across batches. The batch size therefore affects how many masks are
        // skipped.
        if (skipsBySimilarity()) skipCache.clear();
        fbankArrays.clear();
        fbankInfos.clear();
    }

    // Turns one window's weight table of F frames by H speakers into pending embeddings. Each
    // speaker's mask goes through overlap removal, a minimum-weight test, resampling to the
    // model's frame count and, if enabled, a reuse check before the embedding model runs. Masks
    // that fail a test are counted as empty and produce no record.
    void processChunk(const BatchInfo& info, const std::shared_ptr<MLMultiArray>& features) {
        const auto F = static_cast<int64_t>(info.speakerWeights.size());
        const auto H = static_cast<int64_t>(info.speakerWeights.width());
        if (F == 0 || H == 0) return;
        const auto& settings = extractor.config.embedding;
        // The minimum duration expressed in frames, at least 1. With frames of 0.02 s, a minimum
        // of 1.5 s gives 75. It is later compared with a sum of weights, so two frames at 0.5
        // count as one.
        const int64_t minFrames =
            info.frameDuration <= 0 ? 1 : roundedClampCeil(settings.minSegmentDurationSeconds / info.frameDuration);
        std::vector<bool> overlapped(static_cast<std::size_t>(F), false);
        // The buffer names contain both dimensions, so tables of different shapes use different
        // entries. Both buffers are completely overwritten below before being read.
        auto rowMajor = extractor.memoryOptimizer->getPooledBuffer(
            "offline_embedding_row_major_" + std::to_string(F) + "_" + std::to_string(H), {F, H},
            MLMultiArrayDataType::float32);
        auto transposed = extractor.memoryOptimizer->getPooledBuffer(
            "offline_embedding_transposed_" + std::to_string(H) + "_" + std::to_string(F), {H, F},
            MLMultiArrayDataType::float32);
        float* rows = rowMajor->dataAs<float>();
        float* columns = transposed->dataAs<float>();
        for (int64_t f = 0; f < F; ++f) {
            const auto row = info.speakerWeights[static_cast<std::size_t>(f)];
            int active = 0;
            for (int64_t s = 0; s < H; ++s) {
                const float value = row[static_cast<std::size_t>(s)];
                rows[f * H + s] = value;
                if (value > kOverlapThreshold) ++active;
            }
            // Marks frames where two or more speakers exceed the threshold. With excludeOverlap
            // off, the flags stay false and nothing is removed.
            overlapped[static_cast<std::size_t>(f)] = settings.excludeOverlap && active >= 2;
        }
        for (int64_t f = 0; f < F; ++f)
            for (int64_t s = 0; s < H; ++s) columns[s * F + f] = rows[f * H + s];

        for (int64_t s = 0; s < H; ++s) {
            ++maskEvaluations;
            const auto maskStart = Clock::now();
            std::vector<float> raw(columns + s * F, columns + (s + 1) * F);
            double total = 0;
            for (const float v : raw) total += v;
            // Written as a negated comparison so that a NaN sum is dropped along with zero and
            // negative ones.
            if (!(total > 0)) {
                maskTime += Clock::now() - maskStart;
                ++emptyMasks;
                continue;
            }
            // The raw mask is kept next to the cleaned one because the fallback below may still
            // need the overlapped frames.
            std::vector<float> clean = raw;
            if (settings.excludeOverlap)
                for (int64_t f = 0; f < F; ++f)
                    if (overlapped[static_cast<std::size_t>(f)]) clean[static_cast<std::size_t>(f)] = 0;
            double cleanSum = 0;
            for (const float v : clean) cleanSum += v;
            // Requires the weight left after overlap removal to average at least 0.2 per frame
            // over the whole window. For F = 589 the limit is 117.8. Since this test comes first,
            // a speaker heard almost entirely in overlap is dropped and does not reach the
            // fallback.
            if (cleanSum < 0.2 * static_cast<double>(F)) {
                maskTime += Clock::now() - maskStart;
                ++emptyMasks;
                continue;
            }
            std::vector<float> mask;
            double weight = 0;
            // Uses the cleaned mask when it carries enough weight, otherwise the raw one with its
            // overlap. With F = 589 and minFrames = 177, a clean sum of 150 passes the previous
            // test but falls back to the raw mask, while 200 keeps the clean one.
            if (cleanSum >= static_cast<double>(minFrames)) {
                mask = std::move(clean);
                weight = cleanSum;
            } else {
                ++fallbackMasks;
                mask = std::move(raw);
                weight = total;
            }
            maskTime += Clock::now() - maskStart;
            if (!(weight > 0)) {
                ++emptyMasks;
                continue;
            }
            const auto resampleStart = Clock::now();
            // Only the model input is resampled. `mask` stays at F frames, because the similarity
            // check, the frame bounds and the stored frameWeights below all work in the
            // segmentation's own frames.
            std::vector<float> resampled =
                extractor.weightFrameCount == F
                    ? mask
                    : WeightInterpolation::InterpolationCoefficients(F, extractor.weightFrameCount).interpolate(mask);
            resampleTime += Clock::now() - resampleStart;
            double resampledSum = 0;
            for (const float v : resampled) resampledSum += v;
            if (!(resampledSum > 0)) {
                ++emptyMasks;
                continue;
            }

            std::optional<std::vector<float>> embedding;
            // Reuses a speaker index's cached embedding when the new mask's cosine similarity to
            // the cached mask reaches the threshold. Masks [1,1,0,0] and [1,1,1,0] give 2 /
            // (√2·√3) ≈ 0.816, which is reused at a threshold of 0.8 but not at 0.9.
            if (skipsBySimilarity()) {
                const float threshold = settings.skipStrategy.threshold;
                if (const auto cached = skipCache.find(s); cached != skipCache.end()) {
                    const auto& previous = cached->second.mask;
                    bool reuse = false;
                    if (!mask.empty() && mask.size() == previous.size()) {
                        double dot = 0, a = 0, b = 0;
                        for (std::size_t i = 0; i < mask.size(); ++i) {
                            dot += static_cast<double>(mask[i]) * previous[i];
                            a += static_cast<double>(mask[i]) * mask[i];
                            b += static_cast<double>(previous[i]) * previous[i];
                        }
                        const double denominator = std::sqrt(a) * std::sqrt(b);
                        // With no usable norm or with differing lengths there is no similarity to
                        // compare, so reuse happens only if the threshold accepts anything, at 0
                        // or below.
                        reuse = denominator > 0 ? dot / denominator >= threshold : threshold <= 0;
                    } else {
                        reuse = threshold <= 0;
                    }
                    if (reuse) {
                        ++skippedMasks;
                        embedding = cached->second.embedding;
                    }
                }
            }
            if (!embedding) {
                const auto embeddingStart = Clock::now();
                const auto weights = extractor.prepareWeightsInput(resampled);
                embedding = extractor.runEmbeddingModel(features, weights, stop);
                embeddingTime += Clock::now() - embeddingStart;
                // Stored only after a real model run. A reused embedding leaves the entry alone,
                // so later masks are compared with the one that was embedded and small changes
                // cannot add up unnoticed. The mask and vector are copied because both are moved
                // into the pending lists below.
                if (skipsBySimilarity()) skipCache[s] = Cached{mask, *embedding};
            }

            int64_t startFrame = 0;
            int64_t endFrame = 0;
            bool found = false;
            // Finds the outermost frames above the threshold; quieter gaps between them stay
            // inside the range.
            for (int64_t f = 0; f < F; ++f)
                if (mask[static_cast<std::size_t>(f)] > kOverlapThreshold) {
                    if (!found) startFrame = f;
                    endFrame = f;
                    found = true;
                }
            if (!found) endFrame = startFrame;
            // Reused embeddings are counted here too, so skippedMasks is a subset of validMasks.
            ++validMasks;
            maskWeightSum += weight;
            Pending record;
            record.chunkIndex = info.chunkIndex;
            record.speakerIndex = s;
            record.startFrame = startFrame;
            record.endFrame = endFrame;
            record.startTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(startFrame);
            // endFrame is inclusive, hence the added 1. With an offset of 10 s, frames of 0.02 s
            // and a range of 50 to 99, the record runs from 11.0 s to 12.0 s.
            record.endTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(endFrame + 1);
            // The mask is moved out here, so this must stay after the cache update and the frame
            // search.
            record.frameWeights = std::move(mask);
            pendingEmbeddings.push_back(std::move(*embedding));
            pendingRecords.push_back(std::move(record));
            if (static_cast<int64_t>(pendingEmbeddings.size()) >= embeddingBatchSize) flushPending();
        }
    }

    // Projects the collected embeddings with the PLDA transform and appends one TimedEmbedding per
    // pending record. It is called when a batch fills and once more at the end for the remainder.
    void flushPending() {
        if (pendingEmbeddings.empty()) return;
        // A missing transform is reported here, once there is something to project; audio with no
        // usable mask therefore completes without one.
        if (!extractor.pldaTransform) throw OfflineDiarizationError::modelNotLoaded("PLDA transform");
        const auto start = Clock::now();
        auto rho = extractor.pldaTransform->transform(pendingEmbeddings, stop);
        pldaTime += Clock::now() - start;
        pldaRows += static_cast<int64_t>(rho.size());
        ++pldaBatches;
        // The loop below indexes rho by record, so a differing count must be refused before any
        // result is built.
        if (rho.size() != pendingRecords.size())
            throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                            std::to_string(pendingRecords.size()) + ", got " +
                                                            std::to_string(rho.size()) + ")");
        for (std::size_t i = 0; i < pendingRecords.size(); ++i) {
            auto& record = pendingRecords[i];
            TimedEmbedding embedding;
            embedding.chunkIndex = record.chunkIndex;
            embedding.speakerIndex = record.speakerIndex;
            embedding.startFrame = record.startFrame;
            embedding.endFrame = record.endFrame;
            embedding.frameWeights = std::move(record.frameWeights);
            embedding.startTime = record.startTime;
            embedding.endTime = record.endTime;
            embedding.embedding256 = std::move(pendingEmbeddings[i]);
            embedding.rho128 = std::move(rho[i]);
            results.push_back(std::move(embedding));
        }
        pendingEmbeddings.clear();
        pendingRecords.clear();
    }

    // max(1, ⌈x⌉) with x clamped in double first.
    static int64_t roundedClampCeil(double x) {
        const double up = std::ceil(x);
        // The negated test sends NaN to 1 as well as small values.
        if (!(up > 1)) return 1;
        // 9.0e18 lies just below the int64_t maximum of about 9.22e18, so the conversion stays in
        // range even for an infinite quotient.
        if (up >= 9.0e18) return static_cast<int64_t>(9.0e18);
        return static_cast<int64_t>(up);
    }
};

// Main loop of the extraction: takes chunks until the stream ends, cuts out each chunk's window of
// audio and queues it for the Run, which does the model work whenever a batch is full. Timing and
// mask counts are logged at the end. An exception from any stage ends the call without partial
// results.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, platform::Channel<SegmentationChunk>& segmentationStream,
    std::stop_token stop) const {
    Run run(*this, stop);
    run.embeddingBatchSize = std::max<int64_t>(1, std::min(modelBatchLimit, config.embedding.batchSize));
    run.fbankBatchSize = std::min<int64_t>(modelBatchLimit, 32);
    const int64_t window = windowSamples();
    std::vector<float> buffer(static_cast<std::size_t>(std::max<int64_t>(window, 0)), 0.0f);
    const int64_t sampleCount = audioSource.sampleCount();
    const auto rate = static_cast<double>(config.segmentation.sampleRate);

    try {
        performEmbeddingWarmup(stop);
    } catch (const platform::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        logger.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
    }

    while (auto chunk = segmentationStream.next(stop)) {
        platform::checkCancellation(stop);
        if (chunk->speakerWeights.empty()) continue;
        // A non-finite offset gets the same estimate as in the overload above. The value is stored
        // unclamped in the record, while the sample position below is clamped to the audio.
        const double offset = std::isfinite(chunk->chunkOffsetSeconds)
                                  ? chunk->chunkOffsetSeconds
                                  : config.segmentation.windowDurationSeconds * static_cast<double>(chunk->chunkIndex);
        // With 16 kHz audio of 480000 samples and a 10-second window, an offset of 25 s gives
        // start 400000 and end 480000. A chunk starting at or after the end has end <= start and
        // is skipped.
        const int64_t start = roundedClamp(offset * rate, 0, sampleCount);
        const int64_t end = std::min(sampleCount, start + window);
        if (end <= start) continue;
        // The buffer is reused between chunks, so it is zeroed to keep the previous window's
        // samples out of this one.
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        audioSource.copySamples(buffer.data(), start, window);
        // Passes on the number of samples that lie inside the audio, 80000 in the example above,
        // not the full window length.
        run.fbankArrays.push_back(prepareFbankInput(buffer.data(), end - start));
        ++run.windows;
        Run::BatchInfo info;
        info.chunkIndex = chunk->chunkIndex;
        info.chunkOffsetSeconds = offset;
        // Without a positive frame duration, the window is divided evenly over the table's frames.
        // This reads speakerWeights.size() and so must come before the table is moved away below.
        info.frameDuration = chunk->frameDuration > 0 ? chunk->frameDuration
                                                      : config.segmentation.windowDurationSeconds /
                                                            static_cast<double>(chunk->speakerWeights.size());
        info.speakerWeights = std::move(chunk->speakerWeights);
        run.fbankInfos.push_back(std::move(info));
        if (static_cast<int64_t>(run.fbankArrays.size()) >= run.fbankBatchSize) run.flushFbankBatch();
    }
    // Order matters: the remaining windows can add pending embeddings, so the PLDA flush has to
    // follow the FBANK flush.
    run.flushFbankBatch();
    run.flushPending();

    if (run.validMasks == 0) {
        logger.debug("Embedding extractor produced no valid speaker masks");
    } else {
        logger.debug("Embedding masks generated: " + std::to_string(run.validMasks) +
                     " (meanActiveFrames=" + fixedText(run.maskWeightSum / static_cast<double>(run.validMasks), 1) +
                     ", fallbackMasks=" + std::to_string(run.fallbackMasks) +
                     ", emptyMasks=" + std::to_string(run.emptyMasks) + ")");
    }
    if (run.windows > 0 || run.maskEvaluations > 0 || run.pldaRows > 0) {
        // Yields 0.00 for a zero count, which happens when windows ran but no mask was usable.
        const auto per = [](Clock::duration total, int64_t count) {
            return fixedText(count > 0 ? millisecondsOf(total) / static_cast<double>(count) : 0.0, 2);
        };
        std::string line = "Embedding timings: fbankTotal=" + fixedText(millisecondsOf(run.fbankTime), 1) +
                           "ms (perWindow=" + per(run.fbankTime, run.windows) +
                           "ms), maskPrepTotal=" + fixedText(millisecondsOf(run.maskTime), 1) +
                           "ms (perEval=" + per(run.maskTime, run.maskEvaluations) +
                           "ms), resampleTotal=" + fixedText(millisecondsOf(run.resampleTime), 1) +
                           "ms (perValid=" + per(run.resampleTime, run.validMasks) +
                           "ms), embeddingTotal=" + fixedText(millisecondsOf(run.embeddingTime), 1) +
                           "ms (perValid=" + per(run.embeddingTime, run.validMasks) +
                           "ms), pldaTotal=" + fixedText(millisecondsOf(run.pldaTime), 1) +
                           "ms (perValid=" + per(run.pldaTime, run.validMasks) +
                           "ms), batches(fbank=" + std::to_string(run.fbankBatches) +
                           ", plda=" + std::to_string(run.pldaBatches) + ")";
        if (run.skippedMasks > 0)
            line += ", skipped=" + std::to_string(run.skippedMasks) + "/" + std::to_string(run.validMasks);
        logger.debug(line);
        writeProfilingLine(line, profilingLogger());
    }
    // results is a member, not a local variable, so without std::move the return would copy the
    // vector.
    return std::move(run.results);
}

// Converts a span in seconds to a half-open sample range inside the audio. Non-finite, reversed or
// too-late spans throw invalidSpan; a start before zero or an end past the audio is clamped. At 16
// kHz, 1.0 s to 1.5 s gives {16000, 24000}.
OfflineEmbeddingExtractor::SampleRange OfflineEmbeddingExtractor::sampleRange(double startSeconds, double endSeconds,
                                                                              int64_t sampleRate, int64_t sampleCount) {
    const std::string span = "span [" + decimalText(startSeconds) + "s, " + decimalText(endSeconds) + "s)";
    if (!std::isfinite(startSeconds) || !std::isfinite(endSeconds))
        throw OfflineDiarizationError::invalidSpan(span + " is not finite");
    if (startSeconds > endSeconds) throw OfflineDiarizationError::invalidSpan(span + " ends before it starts");
    const auto R = static_cast<double>(sampleRate);
    const double duration = static_cast<double>(sampleCount) / R;
    if (startSeconds >= duration)
        throw OfflineDiarizationError::invalidSpan(span + " starts after the audio ends (" + decimalText(duration) +
                                                   "s)");
    const int64_t lo = roundedClamp(R * startSeconds, 0, sampleCount);
    const int64_t hi = roundedClamp(R * endSeconds, 0, sampleCount);
    // Reached by spans that are valid but round to nothing: at 16 kHz, 1.00001 s and 1.00002 s
    // both round to sample 16000. A span with equal start and end fails here too.
    if (lo >= hi) throw OfflineDiarizationError::processingFailed("embedSpan: empty " + span);
    return {lo, hi};
}

// Splits a range into the fewest near-equal pieces that fit the window, so no short remainder is
// left at the end. Multiplying before dividing makes each piece start where the previous one
// stopped. For 400000 samples and a 160000-sample window, n is 3 and the cuts fall at 133333 and
// 266666. An empty range or a window below 1 gives no pieces.
std::vector<OfflineEmbeddingExtractor::SampleRange> OfflineEmbeddingExtractor::spanPieces(SampleRange range,
                                                                                          int64_t windowLength) {
    const int64_t length = range.second - range.first;
    if (length <= 0 || windowLength < 1) return {};
    const int64_t n = length / windowLength + (length % windowLength != 0 ? 1 : 0);
    std::vector<SampleRange> pieces;
    pieces.reserve(static_cast<std::size_t>(n));
    // length × i fits: both are sample counts far below 2^31 × 2^31 in any recording this handles.
    for (int64_t i = 0; i < n; ++i)
        pieces.push_back({range.first + static_cast<int64_t>(static_cast<__int128>(length) * i / n),
                          range.first + static_cast<int64_t>(static_cast<__int128>(length) * (i + 1) / n)});
    return pieces;
}

// Embeds (span index, range) pieces in batches and returns one vector per span, the plain mean of
// its pieces. Piece lengths do not weight the mean, which suits the near-equal pieces from
// spanPieces. A span with no pieces comes back as an empty vector.
std::vector<std::vector<float>> OfflineEmbeddingExtractor::embedWindows(
    const AudioSampleSource& audioSource, const std::vector<std::pair<std::size_t, SampleRange>>& pieces,
    std::size_t spanCount, std::stop_token stop) const {
    const int64_t window = windowSamples();
    if (window < 1)
        throw OfflineDiarizationError::invalidConfiguration(
            "segmentation.windowDurationSeconds must be positive to embed spans");
    // One uniform mask serves the whole call, since a span is embedded without regard to speaker
    // weights.
    const auto weights = prepareWeightsInput(std::vector<float>(static_cast<std::size_t>(weightFrameCount), 1.0f));
    std::vector<std::vector<float>> sums(spanCount);
    std::vector<int64_t> counts(spanCount, 0);
    std::vector<float> buffer(static_cast<std::size_t>(window));
    const auto batch = static_cast<std::size_t>(modelBatchLimit);
    for (std::size_t first = 0; first < pieces.size(); first += batch) {
        platform::checkCancellation(stop);
        const std::size_t last = std::min(first + batch, pieces.size());
        std::vector<std::shared_ptr<MLMultiArray>> inputs;
        for (std::size_t p = first; p < last; ++p) {
            const auto [lo, hi] = pieces[p].second;
            std::fill(buffer.begin(), buffer.end(), 0.0f);
            const int64_t length = hi - lo;
            if (length > 0) {
                audioSource.copySamples(buffer.data(), lo, std::min(length, window));
                // Fills the rest of the window by repeating the piece instead of leaving silence.
                // For 60000 samples in a 160000-sample window, positions 60000 to 119999 hold a
                // second copy and 120000 to 159999 the first 40000 samples again. A piece as long
                // as the window skips the loop.
                for (int64_t i = length; i < window; ++i)
                    buffer[static_cast<std::size_t>(i)] = buffer[static_cast<std::size_t>(i % length)];
            }
            inputs.push_back(prepareFbankInput(buffer.data(), window));
        }
        const auto embeddings = runEmbeddingBatch(runFbankBatch(inputs, stop), weights, stop);
        for (std::size_t i = 0; i < embeddings.size() && first + i < last; ++i) {
            const std::size_t span = pieces[first + i].first;
            auto& sum = sums[span];
            // The first vector sets the length of the sum; later ones are added element by
            // element.
            if (counts[span] == 0) {
                sum = embeddings[i];
            } else {
                for (std::size_t j = 0; j < std::min(sum.size(), embeddings[i].size()); ++j) sum[j] += embeddings[i][j];
            }
            ++counts[span];
        }
    }
    for (std::size_t s = 0; s < spanCount; ++s)
        for (float& value : sums[s]) value /= static_cast<float>(std::max<int64_t>(counts[s], 1));
    return sums;
}

// Embeds a single stretch of audio with one model window, so a longer span is represented by its
// beginning alone; embedSpans covers the full length.
std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource, double startSeconds,
                                                        double endSeconds, std::stop_token stop) const {
    const auto [lo, hi] =
        sampleRange(startSeconds, endSeconds, config.segmentation.sampleRate, audioSource.sampleCount());
    const int64_t window = windowSamples();
    // With a 10-second window, a span from 5 s to 30 s is cut to 5 s to 15 s, while one from 5 s
    // to 8 s keeps its end and is repeated to fill the window. Comparing with hi - window avoids
    // adding to lo before it is known to fit.
    const int64_t end = window > 0 && lo <= hi - window ? lo + window : hi;
    auto result = embedWindows(audioSource, {{0, {lo, end}}}, 1, std::move(stop));
    if (result.empty() || result.front().empty())
        throw OfflineDiarizationError::processingFailed("embedSpan: no embedding produced");
    return std::move(result.front());
}

// Returns one vector per span in input order, averaging several windows for spans longer than one.
// The ranges are checked before any model runs, so one invalid span fails the whole call early.
std::vector<std::vector<float>> OfflineEmbeddingExtractor::embedSpans(const AudioSampleSource& audioSource,
                                                                      const std::vector<Span>& spans,
                                                                      std::stop_token stop) const {
    std::vector<std::pair<std::size_t, SampleRange>> pieces;
    for (std::size_t s = 0; s < spans.size(); ++s) {
        const auto range =
            sampleRange(spans[s].first, spans[s].second, config.segmentation.sampleRate, audioSource.sampleCount());
        // Tags each piece with its span's index, which lets embedWindows mix pieces of different
        // spans in one batch and still sum them separately.
        for (const auto& piece : spanPieces(range, windowSamples())) pieces.emplace_back(s, piece);
    }
    return embedWindows(audioSource, pieces, spans.size(), std::move(stop));
}

}  // namespace vocalith

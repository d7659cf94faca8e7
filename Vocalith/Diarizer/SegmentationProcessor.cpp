/*
 * Runs a segmentation model on one chunk of audio and turns its class scores into speaker activity
 * per frame. getSegments fills the input array, predicts and passes the "segments" output to
 * processSegmentsOptimized, which checks the shape and copies the scores into nested vectors.
 * powersetConversionOptimized then picks a class for each frame and marks that class's speakers,
 * or hands over to powersetConversionFallback when its work array cannot be allocated. The model's
 * whole output is returned beside the decoded activity.
 */
#include "Vocalith/Diarizer/SegmentationProcessor.hpp"

#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/ModelBuffers/MLMultiArrayOperations.hpp"
#include "Vocalith/Shared/ModelBuffers/ZeroCopyFeatureProvider.hpp"
#include "platform/accel/VDSP.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace vocalith {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Speakers of each powerset class.
constexpr std::array<std::array<int, 2>, 7> kPowerset = {{
    {-1, -1},
    {0, -1},
    {1, -1},
    {2, -1},
    {0, 1},
    {0, 2},
    {1, 2},
}};

// Calls write once for each speaker of the class and skips the −1 places: class 0 writes nothing,
// class 4 writes speakers 0 and 1. The table is indexed unchecked, so cls must be below 7.
template <class Write>
void setSpeakers(std::size_t cls, Write&& write) {
    for (int speaker : kPowerset[cls])
        if (speaker >= 0) write(speaker);
}

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

}  // namespace

SegmentationProcessor::SegmentationProcessor()
    : logger("Segmentation"), memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {}

std::pair<SpeakerSegments, std::shared_ptr<coreml::MLFeatureProvider>> SegmentationProcessor::getSegments(
    std::span<const float> audioChunk, const coreml::MLModel& segmentationModel, int64_t chunkSize) const {
    auto audioArray = memoryOptimizer->createAlignedArray({1, 1, chunkSize}, MLMultiArrayDataType::float32);
    // Taking more samples than the span holds would be undefined, hence the minimum. A negative
    // chunkSize is raised to 0 before the cast, which would otherwise wrap it to a huge count.
    const std::size_t copied = std::min(audioChunk.size(), static_cast<std::size_t>(std::max<int64_t>(chunkSize, 0)));
    ANEMemoryOptimizer::optimizedCopy(audioChunk.first(copied), *audioArray, 0, true);

    const ZeroCopyDiarizerFeatureProvider input(
        {{"audio", coreml::MLFeatureValue::featureValueWithMultiArray(audioArray)}});
    prefetchToNeuralEngine(*audioArray);
    auto output = segmentationModel.prediction(input);

    const auto value = output->featureValue("segments");
    const auto segments = value ? value->multiArrayValue() : nullptr;
    if (!segments) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    return {processSegmentsOptimized(*segments), std::move(output)};
}

SpeakerSegments SegmentationProcessor::processSegmentsOptimized(const MLMultiArray& output) const {
    const auto& shape = output.shape();
    // A shape outside the powerset table would decode to speakers that do not exist.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1 || shape[2] < 1 || shape[2] > powersetClasses)
        throw DiarizerError::processingFailed("Unexpected segments output shape from segmentation model: " +
                                              shapeText(shape));
    // Only the first batch is decoded, however many the model returns.
    const int64_t frames = shape[1];
    const int64_t classes = shape[2];
    std::vector<std::vector<std::vector<float>>> scores(1);
    scores[0].assign(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(classes)));
    // A block copy is right only for float32 values packed without gaps. Any other type or stride
    // layout goes through valueAt, one element at a time, with a cast to float.
    const bool dense = output.dataType() == MLMultiArrayDataType::float32 &&
                       output.strides() == MLMultiArray::denseStrides(output.shape());
    for (int64_t f = 0; f < frames; ++f) {
        auto& row = scores[0][static_cast<std::size_t>(f)];
        if (dense) {
            // Frame f starts at element f × classes, so with 7 classes frame 2 starts at 14.
            std::memcpy(row.data(), output.dataAs<float>() + f * classes,
                        static_cast<std::size_t>(classes) * sizeof(float));
        } else {
            for (int64_t c = 0; c < classes; ++c)
                row[static_cast<std::size_t>(c)] = static_cast<float>(output.valueAt(f * classes + c));
        }
    }
    return powersetConversionOptimized(scores);
}

SpeakerSegments SegmentationProcessor::powersetConversionOptimized(
    const std::vector<std::vector<std::vector<float>>>& scores) const {
    // Empty scores still give one batch, holding no frames.
    const auto batches = static_cast<int64_t>(std::max<std::size_t>(scores.size(), 1));
    const auto frames = scores.empty() ? int64_t{0} : static_cast<int64_t>(scores[0].size());
    std::shared_ptr<MLMultiArray> decoded;
    try {
        // Any standard exception from this allocation leads to the fallback, so a failed work
        // array costs speed at most and not the result.
        decoded =
            memoryOptimizer->createAlignedArray({batches, frames, speakersPerFrame}, MLMultiArrayDataType::float32);
    } catch (const std::exception&) {
        return powersetConversionFallback(scores);
    }
    float* values = decoded->dataAs<float>();
    for (int64_t b = 0; b < static_cast<int64_t>(scores.size()); ++b) {
        const auto& batch = scores[static_cast<std::size_t>(b)];
        // The first batch sets the frame count. A shorter batch leaves its remaining frames
        // without speakers, and a longer one is cut.
        for (int64_t f = 0; f < frames && f < static_cast<int64_t>(batch.size()); ++f) {
            const auto& row = batch[static_cast<std::size_t>(f)];
            // Scores past the seventh have no entry in the table and are left out of the maximum.
            const std::size_t n = std::min<std::size_t>(row.size(), powersetClasses);
            const std::size_t cls = platform::vdsp::maxvi(row.data(), n).index;
            // Only the ones are written, so the array has to hold zeros already when
            // createAlignedArray returns it.
            setSpeakers(cls, [&](int s) { values[(b * frames + f) * speakersPerFrame + s] = 1.0f; });
        }
    }
    SpeakerSegments result(static_cast<std::size_t>(batches));
    for (int64_t b = 0; b < batches; ++b) {
        auto& batch = result[static_cast<std::size_t>(b)];
        batch.resize(static_cast<std::size_t>(frames));
        for (int64_t f = 0; f < frames; ++f) {
            // The array is flat with three values per frame: with 100 frames in a batch, frame 5
            // of batch 1 starts at (100 + 5) × 3 = 315.
            const float* start = values + (b * frames + f) * speakersPerFrame;
            batch[static_cast<std::size_t>(f)].assign(start, start + speakersPerFrame);
        }
    }
    return result;
}

SpeakerSegments SegmentationProcessor::powersetConversionFallback(
    const std::vector<std::vector<std::vector<float>>>& scores) {
    const std::size_t batches = std::max<std::size_t>(scores.size(), 1);
    const std::size_t frames = scores.empty() ? 0 : scores[0].size();
    // Every frame starts as silence, and the loop below only adds ones.
    SpeakerSegments result(batches,
                           std::vector<std::vector<float>>(frames, std::vector<float>(speakersPerFrame, 0.0f)));
    for (std::size_t b = 0; b < scores.size(); ++b) {
        for (std::size_t f = 0; f < frames && f < scores[b].size(); ++f) {
            const auto& row = scores[b][f];
            const std::size_t n = std::min<std::size_t>(row.size(), powersetClasses);
            // As the vector maximum: from minus infinity, moving only on a strictly greater score.
            std::size_t cls = 0;
            // A row that is empty or all NaN never beats this start, so it keeps class 0 and the
            // frame stays without speakers.
            float best = -std::numeric_limits<float>::infinity();
            for (std::size_t c = 0; c < n; ++c)
                if (row[c] > best) {
                    best = row[c];
                    cls = c;
                }
            setSpeakers(cls, [&](int s) { result[b][f][static_cast<std::size_t>(s)] = 1.0f; });
        }
    }
    return result;
}

}  // namespace vocalith

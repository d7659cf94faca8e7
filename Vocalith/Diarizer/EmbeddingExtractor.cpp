/*
 * Runs the embedding model once per sufficiently active mask over a single chunk of audio. The
 * waveform buffer is filled once per call, while one mask buffer is rewritten for each speaker.
 * Both are wrapped in one feature provider before the loop, so each prediction depends on the mask
 * having been refilled just before it. Audio and mask are tiled in the same way when the chunk is
 * short. The arrays have three rows, but a mask is written to the first row only and the embedding
 * is read from the start of the output.
 */
#include "Vocalith/Diarizer/EmbeddingExtractor.hpp"

#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryUtils.hpp"
#include "Vocalith/Shared/ModelBuffers/MLMultiArrayOperations.hpp"
#include "Vocalith/Shared/ModelBuffers/ZeroCopyFeatureProvider.hpp"
#include "platform/accel/VDSP.hpp"

#include <algorithm>
#include <cstring>

namespace vocalith {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Repeats the first n values of `values` (n > 0) by doubling copies until `length` are filled.
void repeatPrefix(float* values, int64_t n, int64_t length) {
    // With n = 3 and length = 10 this copies 3 values, then 4. The count never exceeds n, so
    // source and destination cannot overlap, as memcpy requires. The n > 0 test matters: from zero
    // the loop would copy nothing and never end.
    while (n > 0 && n < length) {
        const int64_t count = std::min(length - n, n);
        std::memcpy(values + n, values, static_cast<std::size_t>(count) * sizeof(float));
        n += count;
    }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)),
      logger_("EmbeddingExtractor"),
      memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()) {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) const {
    std::vector<std::vector<float>> embeddings;
    if (masks.empty()) return embeddings;
    const auto frames = static_cast<int64_t>(masks.front().size());
    const std::vector<float> zeros(embeddingSize, 0.0f);
    // No frames: nothing for the model to attend to, and no mask array to make.
    if (frames == 0) return std::vector<std::vector<float>>(masks.size(), zeros);

    auto waveform = memoryOptimizer_->createAlignedArray({3, windowSamples}, MLMultiArrayDataType::float32);
    auto maskArray = memoryOptimizer_->createAlignedArray({3, frames}, MLMultiArrayDataType::float32);
    fillWaveformBuffer(audio, *waveform);

    // Frames covered by the real samples, to the nearest frame; a count of a whole window or more
    // covers them all (and keeps the product in range).
    const int64_t samples = std::min<int64_t>(static_cast<int64_t>(audio.size()), windowSamples);
    // Adding half a window before the integer division rounds to nearest: 589 frames and 48000
    // samples give 28352000 / 160000 = 177, for an exact 176.7. A handful of samples can give 0,
    // and then the mask stays all zeros.
    const int64_t numMasksInChunk = std::min(frames, (frames * samples + windowSamples / 2) / windowSamples);

    const ZeroCopyDiarizerFeatureProvider input({
        {"waveform", coreml::MLFeatureValue::featureValueWithMultiArray(waveform)},
        {"mask", coreml::MLFeatureValue::featureValueWithMultiArray(maskArray)},
    });
    embeddings.reserve(masks.size());
    for (std::size_t i = 0; i < masks.size(); ++i) {
        const auto& mask = masks[i];
        // The sum runs over the whole mask, including frames past the real samples. A sum equal to
        // the threshold is still embedded.
        const float activity = platform::vdsp::sve(mask.data(), mask.size());
        if (activity < minActivityThreshold) {
            // A placeholder keeps the results index-aligned with the masks, so callers can pair
            // them by position.
            embeddings.push_back(zeros);
            continue;
        }
        fillMaskBufferOptimized(masks, numMasksInChunk, i, *maskArray);
        prefetchToNeuralEngine(*waveform);
        prefetchToNeuralEngine(*maskArray);
        const auto output = wespeakerModel_->prediction(input);
        // An absent or non-array output yields zeros, whereas an array that is too short throws in
        // extractEmbeddingOptimized.
        const auto value = output->featureValue("embedding");
        if (value && value->multiArrayValue())
            embeddings.push_back(extractEmbeddingOptimized(*output, 0));
        else
            embeddings.push_back(zeros);
    }
    return embeddings;
}

void EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio, MLMultiArray& buffer) {
    if (buffer.dataType() != MLMultiArrayDataType::float32) return;
    ANEMemoryOptimizer::optimizedCopy(audio, buffer, 0, false);
    // Bounded by the array as well as the audio, so the repeat below starts from values really
    // present. With a full window copied it does nothing.
    const int64_t copied =
        std::min<int64_t>(static_cast<int64_t>(audio.size()), std::min(buffer.count(), buffer.storageCount()));
    // A recording shorter than the window is repeated from its start to fill the first row.
    repeatPrefix(buffer.dataAs<float>(), copied, std::min(windowSamples, buffer.storageCount()));
}

void EmbeddingExtractor::fillMaskBufferOptimized(const std::vector<std::vector<float>>& masks, int64_t numMasksInChunk,
                                                 std::size_t speakerIndex, MLMultiArray& buffer) {
    // The buffer still holds the previous speaker's mask. Clearing it keeps old values out of the
    // frames that a shorter mask does not reach.
    resetData(buffer, 0.0);
    const int64_t length = std::min(static_cast<int64_t>(masks.front().size()), buffer.storageCount());
    const auto& mask = masks[speakerIndex];
    const int64_t copied = std::min({numMasksInChunk, static_cast<int64_t>(mask.size()), length});
    float* values = buffer.dataAs<float>();
    if (copied > 0) std::memcpy(values, mask.data(), static_cast<std::size_t>(copied) * sizeof(float));
    // The mask is repeated like the waveform, so that repeated audio meets the same speaker
    // activity again. When the audio covers every frame, a short mask is left with zeros after its
    // end.
    if (numMasksInChunk > 0 && numMasksInChunk < length) repeatPrefix(values, copied, length);
}

std::vector<float> EmbeddingExtractor::extractEmbeddingOptimized(const coreml::MLFeatureProvider& from,
                                                                 int64_t speakerIndex) const {
    const auto output = from.featureValue("embedding")->multiArrayValue();
    const int64_t offset = speakerIndex * embeddingSize;
    // Fewer values than one embedding: copying 256 of them would read past the output.
    if (output->count() < offset + embeddingSize) {
        logger_.error("Embedding output holds " + std::to_string(output->count()) + " values, fewer than " +
                      std::to_string(offset + embeddingSize));
        throw DiarizerError::embeddingExtractionFailed();
    }
    std::vector<float> embedding(embeddingSize);
    // Both paths read the same 256 values; if no view can be made, they are fetched from the
    // output by flat index instead.
    try {
        const auto view = ANEMemoryOptimizer::createZeroCopyView(output, {1, embeddingSize}, offset);
        for (int64_t j = 0; j < embeddingSize; ++j)
            embedding[static_cast<std::size_t>(j)] = static_cast<float>(view->valueAt(j));
    } catch (const ANEMemoryError&) {
        for (int64_t j = 0; j < embeddingSize; ++j)
            embedding[static_cast<std::size_t>(j)] = static_cast<float>(output->valueAt(offset + j));
    }
    return embedding;
}

}  // namespace vocalith

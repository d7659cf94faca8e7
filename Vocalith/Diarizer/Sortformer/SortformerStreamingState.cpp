/*
 * Sizes and empties the streaming memory, and cuts a recording's mel features into chunks for
 * single model steps. The loader computes all features in its constructor, so next() only moves a
 * window over them. startFeat advances by the core alone, which is why neighbouring chunks overlap
 * in their context frames.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerStreamingState.hpp"

#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"

#include <algorithm>

namespace vocalith {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(config.preEncoderDims), 0.0f) {
    const auto dims = static_cast<std::size_t>(config.preEncoderDims);
    // Room for a full cache plus one regular pop from the FIFO, which streamingUpdate appends
    // before it compresses.
    spkcache.reserve(static_cast<std::size_t>(config.spkcacheLen + config.spkcacheUpdatePeriod) * dims);
    fifo.reserve(static_cast<std::size_t>(config.fifoLen + config.chunkLen) * dims);
}

void SortformerStreamingState::cleanup() {
    spkcache.clear();
    fifo.clear();
    meanSilenceEmbedding.clear();
    spkcacheLength = 0;
    fifoLength = 0;
    silenceFrameCount = 0;
    spkcachePreds.reset();
    fifoPreds.reset();
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc(static_cast<int64_t>(config.chunkLeftContext) * config.subsamplingFactor),
      rc(static_cast<int64_t>(config.chunkRightContext) * config.subsamplingFactor),
      chunkLen(config.coreFrames()),
      melFeatures(config.melFeatures) {
    AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 0, AudioMelSpectrogram::defaultLogFloor,
                            AudioMelSpectrogram::LogFloorMode::additive, false);
    auto result = mel.computeFlatTransposed(audio, 0, AudioMelSpectrogram::PaddingMode::center);
    featSeq = std::move(result.mel);
    featLength = result.melLength;
    featSeqLength = result.numFrames;
    // Rounded up, so a short last core counts: 100 mel frames in cores of 48 make 3 chunks.
    numChunks = chunkLen > 0 ? (featLength + chunkLen - 1) / chunkLen : 0;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    const int64_t end = std::min(featLength, startFeat + chunkLen);
    endFeat = end;
    if (startFeat >= end) return std::nullopt;
    Chunk chunk;
    // Context is cut at the recording's ends. With lc = 8, rc = 56, cores of 48 and 100 frames,
    // the second chunk spans frames 40 to 99: 8 of left context, 48 of core and 4 of right
    // context.
    chunk.leftOffset = std::min(lc, startFeat);
    chunk.rightOffset = std::min(rc, featLength - end);
    const int64_t from = startFeat - chunk.leftOffset;
    const int64_t to = end + chunk.rightOffset;
    // Bounded by the stored features, should the configuration name another band count.
    const auto size = static_cast<int64_t>(featSeq.size());
    const int64_t first = std::min(size, from * melFeatures);
    const int64_t last = std::min(size, to * melFeatures);
    chunk.chunkFeatures.assign(featSeq.begin() + first, featSeq.begin() + std::max(first, last));
    chunk.chunkLength = std::max<int64_t>(0, std::min(to - from, featSeqLength - startFeat + chunk.leftOffset));
    startFeat = end;
    return chunk;
}

}  // namespace vocalith

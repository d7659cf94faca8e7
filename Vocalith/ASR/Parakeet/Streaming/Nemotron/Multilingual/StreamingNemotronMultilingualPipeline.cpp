// One chunk: the voice gate, log-mel features behind the carried mel cache, the prompt-conditioned
// encoder with carried caches (or the output prepared in the background by the previous chunk),
// the preparation of the next chunk on a child thread, the decode and the chunk end. The array
// routines the pipeline and the decoders share live here too.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/MultilingualEnvironment.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/Shared/ModelBuffers/ModelFeatures.hpp"
#include "platform/accel/VDSP.hpp"
#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/LinearCursor.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace vocalith {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Reads the steady clock, which never steps back, so the difference of two readings can be added
// to an unsigned total without wrapping. A single value has no calendar meaning.
uint64_t nowNanos() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

const char* typeName(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return "float16";
        case MLMultiArrayDataType::float32: return "float32";
        case MLMultiArrayDataType::float64: return "float64";
        case MLMultiArrayDataType::int32: return "int32";
    }
    return "unknown";
}

// Reports the actual type and shape beside the expected ones. It never returns, so
// checkedFrameCount goes on only with arrays that passed.
[[noreturn]] void badOutput(const char* name, const MLMultiArray& array, const std::string& expected) {
    throw ASRError::processingFailed(std::string("Encoder output \"") + name + "\" is " + typeName(array.dataType()) +
                                     " " + coreml::shapeText(array.shape()) + ", expected " + expected);
}

// The step routines read through strides but write exactly the source's channel count, so the
// encoder's outputs are checked against the step buffers' sizes before any frame is copied.
int64_t checkedFrameCount(const MLMultiArray& encoded, const MLMultiArray* projection, int64_t encoderDim) {
    const auto& shape = encoded.shape();
    const std::string expectedEncoded = "float32 [1, " + std::to_string(encoderDim) + ", T]";
    // The copy helpers read the data as float without looking at the type, so an array of another
    // type has to be refused here. T is left free and becomes the number of frames to decode.
    if (encoded.dataType() != MLMultiArrayDataType::float32 || shape.size() != 3 || shape[0] != 1 ||
        shape[1] != encoderDim)
        badOutput("encoded", encoded, expectedEncoded);
    const int64_t frames = shape[2];
    // The projection is optional: null means that the encoder gave none. When there is one, its
    // time axis must match the encoded frames exactly, because both arrays are read with the same
    // frame index.
    if (projection) {
        const auto& p = projection->shape();
        const auto type = projection->dataType();
        if ((type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) || p.size() != 3 ||
            p[0] != 1 || p[1] != frames || p[2] != StreamingNemotronMultilingualAsrManager::projectionWidth)
            badOutput("encoder_proj", *projection,
                      "float32 or float16 [1, " + std::to_string(frames) + ", " +
                          std::to_string(StreamingNemotronMultilingualAsrManager::projectionWidth) + "]");
    }
    return frames;
}

// Copies `count` frames of every row below `rows` from a [1, rows, F] float32 array into another,
// both read and written through their strides.
void copyFrames(const MLMultiArray& from, int64_t first, MLMultiArray& to, int64_t at, int64_t count, int64_t rows) {
    // Only the row and frame strides are used. The leading dimension is 1, so its index is 0 and
    // adds nothing to the offset.
    const float* source = from.dataAs<float>();
    float* target = to.dataAs<float>();
    const auto& fs = from.strides();
    const auto& ts = to.strides();
    // The caller must clip count and rows to both arrays, as no bounds are checked here. With
    // source strides {640, 10, 1} and first = 7, row 2 and j = 1 read element 2 * 10 + 8 = 28.
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < count; ++j)
            target[r * ts[1] + (at + j) * ts[2]] = source[r * fs[1] + (first + j) * fs[2]];
}

// Frame i of a rank-3 float32 source along one axis, written densely.
void copyColumn(float* into, int64_t count, const MLMultiArray& from, int64_t stride, int64_t offset) {
    // Stride is the step from one channel to the next and offset picks the frame. With stride 7
    // and offset 3 the elements read are 3, 10, 17 and so on, written to 0, 1, 2.
    const float* source = from.dataAs<float>();
    for (int64_t i = 0; i < count; ++i) into[i] = source[offset + i * stride];
}

}  // namespace

// Everything a chunk changes in the stream, kept so that a failed chunk can put it back.
struct StreamingNemotronMultilingualAsrManager::ChunkRollback {
    // Only the pointers are held. That keeps the arrays from before the chunk alive while
    // processChunk puts new ones into the members, but it would not undo a write into an array's
    // contents.
    std::shared_ptr<MLMultiArray> cacheChannel, cacheTime, cacheLen, melCache, hState, cState;
    std::shared_ptr<MLMultiArray> prefetchedEncoded, prefetchedEncoderProj;
    int32_t lastToken = 0;
    // Sizes are enough for the transcript, because a decode adds to the end of both lists and
    // restore cuts them back.
    std::size_t tokenCount = 0, timingCount = 0;
    std::optional<std::string> firstDetectedLanguage;
    int64_t absoluteFrameBase = 0, processedChunks = 0, vadConsecutiveLowChunks = 0;
    // Stays empty unless the chunk runs a stateful prediction, the one path that changes encoder
    // buffers in place.
    std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> encoderStateBuffers;

    explicit ChunkRollback(const StreamingNemotronMultilingualAsrManager& m)
        : cacheChannel(m.cacheChannel_),
          cacheTime(m.cacheTime_),
          cacheLen(m.cacheLen_),
          melCache(m.melCache_),
          hState(m.hState_),
          cState(m.cState_),
          prefetchedEncoded(m.prefetchedEncoded_),
          prefetchedEncoderProj(m.prefetchedEncoderProj_),
          lastToken(m.lastToken_),
          tokenCount(m.accumulatedTokenIds_.size()),
          timingCount(m.accumulatedTokenTimings_.size()),
          firstDetectedLanguage(m.firstDetectedLanguage_),
          absoluteFrameBase(m.absoluteFrameBase_),
          processedChunks(m.processedChunks_),
          vadConsecutiveLowChunks(m.vadConsecutiveLowChunks_) {}

    // The encoder's own state is advanced in place by its prediction, so its buffers are copied.
    void keepEncoderState(const coreml::MLModel& encoder, coreml::MLState& state) {
        // Must run before the prediction, since afterwards the old contents are gone. The names
        // come from the model's own description, so every state buffer it declares is covered.
        for (const auto& [name, description] : encoder.modelDescription().stateDescriptionsByName)
            state.withMultiArray(name, [&](MLMultiArray& buffer) {
                // The copy keeps the buffer's own element type, so putting it back needs no
                // numeric conversion.
                encoderStateBuffers.emplace_back(name, coreml::denseCopy(buffer, buffer.dataType()));
            });
    }

    // Runs from processChunk's catch block just before the error is thrown on. The counters and
    // timings in stats_ are not rolled back, so a failed chunk still counts in chunkCount.
    void restore(StreamingNemotronMultilingualAsrManager& m) noexcept {
        m.cacheChannel_ = cacheChannel;
        m.cacheTime_ = cacheTime;
        m.cacheLen_ = cacheLen;
        m.melCache_ = melCache;
        m.hState_ = hState;
        m.cState_ = cState;
        // If the failed chunk had taken a prepared output, that output goes back together with the
        // caches that already stand after it. Restoring one without the other would pair an
        // encoding with the wrong caches.
        m.prefetchedEncoded_ = prefetchedEncoded;
        m.prefetchedEncoderProj_ = prefetchedEncoderProj;
        m.lastToken_ = lastToken;
        // The min keeps resize from growing a list with default entries should it be shorter than
        // at the start of the chunk.
        m.accumulatedTokenIds_.resize(std::min(tokenCount, m.accumulatedTokenIds_.size()));
        m.accumulatedTokenTimings_.resize(std::min(timingCount, m.accumulatedTokenTimings_.size()));
        m.firstDetectedLanguage_ = firstDetectedLanguage;
        m.absoluteFrameBase_ = absoluteFrameBase;
        m.processedChunks_ = processedChunks;
        m.vadConsecutiveLowChunks_ = vadConsecutiveLowChunks;
        if (m.encoderState_) {
            // Each buffer is restored in its own try block, so one failure neither leaves this
            // noexcept method nor stops the remaining buffers from being restored.
            for (const auto& [name, copy] : encoderStateBuffers) {
                try {
                    m.encoderState_->withMultiArray(name,
                                                    [&](MLMultiArray& buffer) { coreml::copyElements(*copy, buffer); });
                } catch (...) {
                    // The buffers were read under these very names a moment ago.
                }
            }
        }
    }
};

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::prependMelCachePure(
    const std::shared_ptr<MLMultiArray>& melCache, const MLMultiArray& chunkMel, int64_t totalMelFrames,
    int64_t melFeatures, int64_t preEncodeCache) {
    // The result has a fixed width of totalMelFrames: cached frames from column 0, chunk frames
    // from column preEncodeCache. Without a cache, as on a fresh stream, the leading columns stay
    // 0.
    const int64_t frames = chunkMel.shape()[2];
    const int64_t rows = std::min(melFeatures, chunkMel.shape()[1]);
    // Made zero-filled: frames neither the cache nor the chunk reach stay 0.
    auto input = MLMultiArray::make({1, melFeatures, totalMelFrames}, MLMultiArrayDataType::float32);
    if (melCache) {
        // Clipped to the input's width so that a long cache cannot be written past its end. The
        // chunk is copied afterwards and wins where the two overlap.
        const int64_t cached = std::min(melCache->shape()[2], totalMelFrames);
        copyFrames(*melCache, 0, *input, 0, cached, std::min(rows, melCache->shape()[1]));
    }
    // With totalMelFrames 65 and preEncodeCache 9, a chunk of 57 frames gives n = min(56, 57) = 56
    // and its last frame is left out. A chunk of 40 frames fills columns 9 to 48 and the rest
    // stays 0. The result is not positive when the cache area takes the whole width.
    const int64_t n = std::min(totalMelFrames - preEncodeCache, frames);
    if (n > 0) copyFrames(chunkMel, 0, *input, preEncodeCache, n, rows);
    return input;
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::extractMelCachePure(const MLMultiArray& chunkMel,
                                                                                           int64_t melFeatures,
                                                                                           int64_t preEncodeCache) {
    // The cache is the tail of this chunk alone: 56 frames with preEncodeCache 9 give columns 47
    // to 55. A chunk shorter than preEncodeCache gives a shorter cache, not one filled up from the
    // previous cache.
    const int64_t frames = chunkMel.shape()[2];
    const int64_t n = std::min(frames, preEncodeCache);
    auto cache = MLMultiArray::make({1, melFeatures, n}, MLMultiArrayDataType::float32);
    copyFrames(chunkMel, frames - n, *cache, 0, n, std::min(melFeatures, chunkMel.shape()[1]));
    return cache;
}

// Takes all it needs as arguments and touches no member, so it can run on the child thread while
// the decode changes the manager. An empty result is not an error: the caller leaves its caches
// alone and the next chunk is gated and encoded in the ordinary way.
std::optional<StreamingNemotronMultilingualAsrManager::PrefetchResult>
StreamingNemotronMultilingualAsrManager::runPrepAndEncoderPure(
    std::span<const float> samples, const std::shared_ptr<MLMultiArray>& melCacheForPrepend,
    const std::shared_ptr<MLMultiArray>& cacheChannel, const std::shared_ptr<MLMultiArray>& cacheTime,
    const std::shared_ptr<MLMultiArray>& cacheLen, int32_t promptId, int64_t totalMelFrames, int64_t melFeatures,
    int64_t preEncodeCache, const NemotronMelExtractor& melExtractor, const coreml::MLModel& encoder) {
    // The gate without hangover: a chunk that may be skipped is not worth preparing.
    if (const float threshold = MultilingualEnvironment::vadRmsThreshold(); threshold > 0) {
        // The empty check comes first, so the mean is never taken over zero samples.
        if (samples.empty() || platform::vdsp::rmsqv(samples.data(), samples.size()) < threshold) return std::nullopt;
    }
    const auto mel = melExtractor.melSpectrogram(samples);
    const coreml::MLDictionaryFeatureProvider input({
        {"mel", arrayValue(prependMelCachePure(melCacheForPrepend, *mel, totalMelFrames, melFeatures, preEncodeCache))},
        {"mel_length", arrayValue(int32Array({1}, totalMelFrames))},
        {"cache_channel", arrayValue(cacheChannel)},
        {"cache_time", arrayValue(cacheTime)},
        {"cache_len", arrayValue(cacheLen)},
        {"prompt_id", arrayValue(int32Array({1}, promptId))},
    });
    // Fresh options: the recogniser's backings hold the chunk being decoded meanwhile.
    const auto output = encoder.prediction(input);
    PrefetchResult result;
    result.encoded = outputArray(*output, "encoded");
    result.cacheChannel = outputArray(*output, "cache_channel_out");
    result.cacheTime = outputArray(*output, "cache_time_out");
    result.cacheLen = outputArray(*output, "cache_len_out");
    // These four outputs are needed together. Taking the encoding without its caches would leave
    // the stream's caches one chunk behind the audio already encoded.
    if (!result.encoded || !result.cacheChannel || !result.cacheTime || !result.cacheLen) return std::nullopt;
    // May be null, and that does not fail the preparation. The decode then runs without a
    // projection.
    result.encoderProj = outputArray(*output, "encoder_proj");
    // Cut from the prepared chunk's own mel, so it serves the chunk after that one.
    result.newMelCache = extractMelCachePure(*mel, melFeatures, preEncodeCache);
    return result;
}

void StreamingNemotronMultilingualAsrManager::fillEncoderStep(MLMultiArray& into, const MLMultiArray& from,
                                                              int64_t timeIndex) {
    // The layout is [1, channels, T], so channels step by s[1] and the frame by s[2]. In a dense
    // [1, 4, 7] array frame 3 is read at 3, 10, 17 and 24. The count is clipped to the target, but
    // timeIndex is not checked and must be below T.
    const auto& s = from.strides();
    copyColumn(into.dataAs<float>(), std::min(from.shape()[1], into.count()), from, s[1], timeIndex * s[2]);
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::extractEncoderStep(const MLMultiArray& from,
                                                                                          int64_t timeIndex) {
    // Allocates a new array for each call, whereas fillEncoderStep writes into a buffer that the
    // caller can reuse.
    auto step = MLMultiArray::make({1, from.shape()[1], 1}, MLMultiArrayDataType::float32);
    fillEncoderStep(*step, from, timeIndex);
    return step;
}

void StreamingNemotronMultilingualAsrManager::fillEncoderProjStep(MLMultiArray& into, const MLMultiArray& from,
                                                                  int64_t timeIndex) {
    // Here time is the middle axis, [1, T, width], so the two strides swap roles compared with
    // fillEncoderStep.
    const auto& s = from.strides();
    const int64_t count = std::min(from.shape()[2], into.count());
    // checkedFrameCount also lets half precision through for the projection. The step buffer is
    // float32 in both cases, so each value is widened as it is copied.
    if (from.dataType() == MLMultiArrayDataType::float16) {
        float* target = into.dataAs<float>();
        const uint16_t* source = from.dataAs<uint16_t>();
        for (int64_t i = 0; i < count; ++i) target[i] = platform::halfBitsToFloat(source[timeIndex * s[1] + i * s[2]]);
        return;
    }
    copyColumn(into.dataAs<float>(), count, from, s[2], timeIndex * s[1]);
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::extractEncoderProjStep(const MLMultiArray& from,
                                                                                              int64_t timeIndex) {
    auto step = MLMultiArray::make({1, 1, from.shape()[2]}, MLMultiArrayDataType::float32);
    fillEncoderProjStep(*step, from, timeIndex);
    return step;
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::sliceDecoderOutput(
    const MLMultiArray& decoderOut) {
    // Keeps time step 0 only and drops any later ones. The copy is dense, whatever strides the
    // decoder's output had.
    auto sliced = MLMultiArray::make({1, decoderOut.shape()[1], 1}, MLMultiArrayDataType::float32);
    copyColumn(sliced->dataAs<float>(), decoderOut.shape()[1], decoderOut, decoderOut.strides()[1], 0);
    return sliced;
}

int64_t StreamingNemotronMultilingualAsrManager::findMaxIndex(const MLMultiArray& logits) {
    const float* data = logits.dataAs<float>();
    // The fast scan walks memory in order, so it is right only where storage order equals element
    // order. A padded array would have its padding scanned and its index shifted.
    if (coreml::isContiguous(logits))
        return static_cast<int64_t>(platform::vdsp::maxvi(data, static_cast<std::size_t>(logits.count())).index);
    // The same scan through the strides: from −∞, moving only on a strictly greater value.
    float best = -std::numeric_limits<float>::infinity();
    int64_t index = 0;
    coreml::LinearCursor cursor(logits);
    // Returns the element's position in logical order, not its storage offset. Of equal values the
    // first wins: 1, 3, 3 gives 1. NaN never compares greater, so it is passed over, and an empty
    // array gives 0.
    for (int64_t i = 0; i < logits.count(); ++i, cursor.advance()) {
        const float value = data[cursor.offset()];
        if (value > best) {
            best = value;
            index = i;
        }
    }
    return index;
}

void StreamingNemotronMultilingualAsrManager::processChunk(std::span<const float> chunk,
                                                           std::optional<std::span<const float>> nextChunkSamples,
                                                           const std::stop_token& stop) {
    // Checked before anything is counted or saved, so a call on a manager that is not ready
    // changes nothing.
    if (!melExtractor_ || !encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_ ||
        !tokenizer_)
        throw ASRError::notInitialized();
    ++stats_.chunkCount;
    ChunkRollback rollback(*this);
    try {
        DecodeWork work;
        // The decode works on this copy of the token and decoder states. The members get the new
        // values only after it has finished.
        work.currentToken = lastToken_;
        work.currentH = hState_;
        work.currentC = cState_;

        // A threshold of 0 or below turns the gate off, and the run of low chunks is then not
        // counted.
        if (const float threshold = MultilingualEnvironment::vadRmsThreshold(); threshold > 0) {
            const bool low = chunk.empty() || platform::vdsp::rmsqv(chunk.data(), chunk.size()) < threshold;
            if (low) {
                ++vadConsecutiveLowChunks_;
                // Quiet chunks are still decoded until the run is long enough: with a hangover of
                // 3, the first two low chunks go through and the third is skipped.
                if (vadConsecutiveLowChunks_ >= MultilingualEnvironment::vadHangoverChunks()) {
                    ++stats_.vadSkipCount;
                    // A skipped chunk still takes up time. Moving the base by its length in
                    // encoder frames keeps later tokens at their true position, while the caches
                    // and decoder states stay as they were.
                    absoluteFrameBase_ += static_cast<int64_t>(chunk.size()) / samplesPerEncoderFrame;
                    return;
                }
            } else {
                // One loud chunk ends the run, so the full hangover applies again to the next
                // pause.
                vadConsecutiveLowChunks_ = 0;
            }
        }

        // Model state needs the platform's support as well as the encoder's.
        const bool stateful = encoderState_ && coreml::isPlatformVersionAtLeast({15, 0, 0});
        const uint64_t t0 = nowNanos();
        std::shared_ptr<MLMultiArray> encoded, encoderProj;
        // The prepared output is used without comparing it to the chunk, so the samples given as
        // nextChunkSamples must be the ones passed in the next call.
        if (prefetchedEncoded_) {
            // Prepared by the previous chunk: the caches and mel cache already stand after it.
            encoded = std::move(prefetchedEncoded_);
            encoderProj = std::move(prefetchedEncoderProj_);
            prefetchedEncoded_.reset();
            prefetchedEncoderProj_.reset();
            stats_.prepNanos += nowNanos() - t0;
        } else {
            const auto mel = melExtractor_->melSpectrogram(chunk);
            stats_.prepNanos += nowNanos() - t0;
            const uint64_t t1 = nowNanos();
            auto melInput = prependMelCachePure(melCache_, *mel, config_.totalMelFrames, config_.melFeatures,
                                                config_.preEncodeCache);
            // The configured options can be used here because no other encoder run is in progress:
            // a preparation is joined before the processChunk call that started it ends.
            const coreml::MLPredictionOptions options =
                encoderPredictionOptions_.value_or(coreml::MLPredictionOptions{});
            std::shared_ptr<coreml::MLFeatureProvider> output;
            // The stateful encoder holds its channel and time caches in encoderState_, so only
            // cache_len travels as an input. The other branch passes all three caches in and takes
            // all three back.
            if (stateful) {
                // The prediction advances the state in place, so its buffers have to be saved
                // first or a failed chunk could not be undone.
                rollback.keepEncoderState(*encoder_, *encoderState_);
                output = stoppablePrediction(*encoder_,
                                             coreml::MLDictionaryFeatureProvider({
                                                 {"mel", arrayValue(std::move(melInput))},
                                                 {"mel_length", arrayValue(int32Array({1}, config_.totalMelFrames))},
                                                 {"cache_len", arrayValue(cacheLen_)},
                                                 {"prompt_id", arrayValue(int32Array({1}, currentPromptId_))},
                                             }),
                                             *encoderState_, stop, options);
                if (auto len = outputArray(*output, "cache_len_out")) cacheLen_ = std::move(len);
            } else {
                output = stoppablePrediction(*encoder_,
                                             coreml::MLDictionaryFeatureProvider({
                                                 {"mel", arrayValue(std::move(melInput))},
                                                 {"mel_length", arrayValue(int32Array({1}, config_.totalMelFrames))},
                                                 {"cache_channel", arrayValue(cacheChannel_)},
                                                 {"cache_time", arrayValue(cacheTime_)},
                                                 {"cache_len", arrayValue(cacheLen_)},
                                                 {"prompt_id", arrayValue(int32Array({1}, currentPromptId_))},
                                             }),
                                             stop, options);
                auto caches = EncoderCacheManager::extractCachesFromOutput(*output, "cache_channel_out",
                                                                           "cache_time_out", "cache_len_out");
                // A cache that the output lacks keeps its previous value instead of becoming null.
                if (caches.channel) cacheChannel_ = std::move(caches.channel);
                if (caches.time) cacheTime_ = std::move(caches.time);
                if (caches.len) cacheLen_ = std::move(caches.len);
            }
            encoded = outputArray(*output, "encoded");
            // The caches may already have been replaced by now. The throw lands in the catch
            // below, which puts the old ones back.
            if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
            encoderProj = outputArray(*output, "encoder_proj");
            stats_.encNanos += nowNanos() - t1;
            // Replaced only after the old cache has gone into this chunk's input, and only when
            // the encoder has delivered.
            melCache_ = extractMelCachePure(*mel, config_.melFeatures, config_.preEncodeCache);
        }
        // Covers both sources of the encoding, so a prepared output gets the same check as one
        // made just now.
        const int64_t frames = checkedFrameCount(*encoded, encoderProj.get(), config_.encoderDim);

        // The next chunk's preparation works on copies of what the stream holds after this one.
        std::optional<PrefetchResult> prefetched;
        std::string prefetchError;
        // Declared after the two results it writes, so it is destroyed before them. If the decode
        // throws, the jthread's destructor joins the child while those variables still exist, and
        // the rollback runs only afterwards.
        std::jthread prefetch;
        // A stateful encoder is left out because its state belongs to one running sequence, and
        // the preparation passes caches, not a state. Without next samples or a second mel
        // extractor there is nothing to run either.
        if (nextChunkSamples && !MultilingualEnvironment::tripleStageDisabled() && !stateful && cacheChannel_ &&
            cacheTime_ && cacheLen_ && prefetchMelExtractor_) {
            // Only the two result variables are captured by reference, and they are read after the
            // join. The samples are copied, so the child does not depend on the caller's buffer,
            // and the extractor is its own copy. The cache pointers are taken now, when they stand
            // after the current chunk.
            prefetch = std::jthread([&prefetched, &prefetchError,
                                     samples = std::vector<float>(nextChunkSamples->begin(), nextChunkSamples->end()),
                                     melCache = melCache_, channel = cacheChannel_, time = cacheTime_, len = cacheLen_,
                                     extractor = *prefetchMelExtractor_, encoder = encoder_,
                                     promptId = currentPromptId_, total = config_.totalMelFrames,
                                     mels = config_.melFeatures, pre = config_.preEncodeCache] {
                // An exception that left the thread's function would end the process, so it is
                // carried over as text.
                try {
                    prefetched = runPrepAndEncoderPure(samples, melCache, channel, time, len, promptId, total, mels,
                                                       pre, extractor, *encoder);
                } catch (const std::exception& e) {
                    prefetchError = e.what();
                } catch (...) {
                    prefetchError = "unknown error";
                }
            });
        }

        const uint64_t decodeStart = nowNanos();
        // The batched path needs the encoder's projection as well as both models. If one is
        // missing or the setting disables it, the frames go through runFrameLoop, which is not
        // called for zero frames.
        const bool speculative = !MultilingualEnvironment::disablesSmartSpeculative(MultilingualEnvironment::value(
                                     MultilingualEnvironment::smartSpeculativeVariable)) &&
                                 jointNoEncProjBatched_ && decoder_ && encoderProj;
        if (speculative)
            runSpeculativeBlankDecodeV2(*encoded, *encoderProj, frames, *decoder_, *jointNoEncProjBatched_, work);
        else if (frames >= 1)
            runFrameLoop(*encoded, encoderProj, frames, work);

        stats_.decNanos += nowNanos() - decodeStart;
        // Committed in one place after the decode, so the next chunk continues from this chunk's
        // last token and states.
        lastToken_ = work.currentToken;
        hState_ = work.currentH;
        cState_ = work.currentC;
        // Goes out before the join, so the text does not wait for the preparation. A callback that
        // throws here rolls the chunk back like any other failure.
        if (!work.newTokens.empty()) publishPartialTranscript(partialCallback_, false);
        // The results may be read only once the child has ended.
        if (prefetch.joinable()) prefetch.join();
        if (!prefetchError.empty()) {
            // A failed preparation only costs the overlap: the next chunk encodes itself.
            logger_.warning("Next-chunk prefetch failed (" + prefetchError + "); encoding it in turn");
        } else if (prefetched) {
            // These move together: from here on the caches stand after the next chunk, whose
            // encoding is waiting in prefetchedEncoded_. If the preparation gave nothing, the
            // members stay as this chunk left them.
            prefetchedEncoded_ = std::move(prefetched->encoded);
            prefetchedEncoderProj_ = std::move(prefetched->encoderProj);
            cacheChannel_ = std::move(prefetched->cacheChannel);
            cacheTime_ = std::move(prefetched->cacheTime);
            cacheLen_ = std::move(prefetched->cacheLen);
            melCache_ = std::move(prefetched->newMelCache);
        }
        // Moved only now, so throughout the decode the base is still this chunk's first frame.
        absoluteFrameBase_ += frames;
        ++processedChunks_;
    } catch (...) {
        // By this point the child has been joined during unwinding, so nothing else is using the
        // caches. The caller still gets the original error.
        rollback.restore(*this);
        throw;
    }
}

}  // namespace vocalith

/*
 * Turns audio into speaker activity on a timeline, by streaming or for a whole recording. Streamed
 * samples gather in audioBuffer_, become mel frames in featureBuffer_, and are cut into
 * overlapping chunks; each chunk runs through the model together with the speaker cache and FIFO
 * in state_, which the step then updates. Confirmed frames are appended to the timeline, and
 * tentative ones stand until a later chunk replaces them. Models must be installed before
 * decoding, and finalizeSession closes the stream to audio until a reset. Methods ending in Locked
 * expect lock_ to be held, and the timeline's own lock is taken after it.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

namespace vocalith {
namespace {

// The extractor's pre-emphasis factor, which the end-of-stream pad continues.
constexpr float kPreemph = 0.97f;
// Half of this, 256 samples, pads each end of the stream: zeros at the start and a decaying tail
// at the end.
constexpr int64_t kFFT = 512;
// Samples taken into the mel front end at a time (about 33 s at 16 kHz): a whole recording given in
// one call never has its samples, signal and spectrogram copied whole.
constexpr std::size_t kSortformerAudioSlice = std::size_t{1} << 19;

DiarizerTimelineConfig withSlots(DiarizerTimelineConfig config, int numSpeakers) {
    config.numSpeakers = numSpeakers;
    return config;
}

}  // namespace

// The mel front end takes literal sizes, while frame counting uses config_.melStride, melWindow
// and melFeatures. The two must agree, or the samples consumed would no longer line up with the
// frames produced.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(withSlots(timelineConfig, config.numSpeakers))),
      state_(config),
      config_(config),
      logger_("SortformerDiarizerPipeline"),
      stateUpdater_(config),
      melSpectrogram_(16000, 128, kFFT, 160, 400, kPreemph, 0, AudioMelSpectrogram::defaultLogFloor,
                      AudioMelSpectrogram::LogFloorMode::additive, false) {
    // No lock is needed, as no other thread can hold the object yet. The call puts the leading
    // half-frame of zeros in place before the first audio.
    resetMelStreamLocked();
}

// MARK: - Models

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<coreml::MLComputeUnits> computeUnits) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    // Loading and checking run outside lock_, so a slow load does not block calls on the models
    // already installed.
    SortformerModels models = SortformerModels::load(config_, mainModelPath, computeUnits);
    validateConfigMatch(models);
    // Read now because models is moved from below.
    const double duration = models.compilationDuration;
    {
        std::lock_guard guard(lock_);
        installLocked(std::move(models));
    }
    logger_.info("Sortformer initialized in " + fixedText(duration, 2) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
    validateConfigMatch(models);
    {
        std::lock_guard guard(lock_);
        installLocked(std::move(models));
    }
    logger_.info("Sortformer initialized with pre-loaded models");
}

// Fresh state and buffers go with the new models: audio added before initialize, enrolled voices
// and timeline speakers are all dropped here.
void SortformerDiarizer::installLocked(SortformerModels models) {
    models_ = std::move(models);
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
}

void SortformerDiarizer::validateConfigMatch(const SortformerModels& models) const {
    const auto embedded = models.embeddedConfig();
    // A model that carries no configuration gives nothing to compare, so it passes without a
    // message.
    if (!embedded) return;
    const SortformerModels::EmbeddedConfig ours{config_.chunkLen, config_.chunkLeftContext, config_.chunkRightContext,
                                                config_.fifoLen, config_.spkcacheLen};
    // Field by field, and so stricter than isCompatible, which looks at the window's sum: 7 + 1 +
    // 6 against 6 + 1 + 7 is a mismatch here. A mismatch is only logged; the caller goes on to
    // install the models.
    if (*embedded == ours) return;
    const auto describe = [](const SortformerModels::EmbeddedConfig& c) {
        return "(chunkLen=" + std::to_string(c.chunkLen) + ", leftCtx=" + std::to_string(c.chunkLeftContext) +
               ", rightCtx=" + std::to_string(c.chunkRightContext) + ", fifoLen=" + std::to_string(c.fifoLen) +
               ", spkcacheLen=" + std::to_string(c.spkcacheLen) + ")";
    };
    logger_.error(
        "Sortformer config mismatch — diarizer config does not match the loaded model. This produces incorrect and "
        "much slower diarization (issue #726). diarizer" +
        describe(ours) + " vs model" + describe(*embedded) +
        ". Construct SortformerDiarizer with the SortformerConfig matching the model variant.");
}

void SortformerDiarizer::setStopToken(std::stop_token stop) {
    // Waits for a running decode to release lock_, so the token cannot change in the middle of
    // one. It stays in force across resets until replaced.
    std::lock_guard guard(lock_);
    stop_ = std::move(stop);
}

// MARK: - Properties

SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard guard(lock_);
    // Returns a copy made under the lock, so the caller's view does not change as decoding goes
    // on.
    return state_;
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard guard(lock_);
    return numFramesProcessed_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
    std::lock_guard guard(lock_);
    // Only the pointer is covered by lock_; the contents have the timeline's own lock. Resets work
    // on this same object in place, so a holder sees them.
    return timeline_;
}

// MARK: - Resets

void SortformerDiarizer::Decoded::append(Decoded&& later) {
    // Confirmed frames accumulate in stream order, so the receiver must hold the earlier part.
    finalized.insert(finalized.end(), later.finalized.begin(), later.finalized.end());
    finalizedCount += later.finalizedCount;
    // Tentative frames are a provisional tail that the next chunk predicts anew, so the later tail
    // replaces the earlier one. If the later part ran no chunk, the earlier tail is still current
    // and stays.
    if (later.chunks > 0) tentative = std::move(later.tentative);
    chunks += later.chunks;
}

// Restarts the audio and mel side only. state_ and the timeline are untouched, which lets
// enrolment restart the stream without losing the voice it has just learned.
void SortformerDiarizer::resetMelStreamLocked() {
    stopped_ = {};
    featureBuffer_.clear();
    startFeat_ = 0;
    lastAudioSample_ = 0;
    melFramesEmitted_ = 0;
    melInputExhausted_ = false;
    warnedDroppedAudio_ = false;
    // Counts samples received from callers, not the padding zeros placed in the buffer below; the
    // frame counts depend on that difference.
    realSamplesReceived_ = 0;
    // The left half-frame of centred framing.
    audioBuffer_.assign(static_cast<std::size_t>(kFFT / 2), 0.0f);
}

// Leaves state_ alone: callers replace it themselves when the enrolled voices should go, and
// keepingSpeakers tells the timeline the matching choice.
void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
    finalized_ = false;
    {
        std::lock_guard timelineGuard(timeline_->lock());
        timeline_->_resetUnlocked(keepingSpeakers);
    }
    // Room for a full window plus one more core, so usual streaming does not reallocate. With the
    // defaults that is (112 + 48) * 128 = 20480 floats.
    featureBuffer_.reserve(
        static_cast<std::size_t>((config_.chunkMelFrames() + config_.coreFrames()) * config_.melFeatures));
}

void SortformerDiarizer::reset() {
    std::lock_guard guard(lock_);
    // Enrolled voices live in state_, so they are lost here along with the timeline's speakers.
    // The models stay installed.
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
    std::lock_guard guard(lock_);
    // Decoding throws notInitialized from here on until initialize installs models again.
    models_.reset();
    state_.cleanup();
    resetBuffersLocked(false);
    logger_.info("Sortformer resources cleaned up");
}

// MARK: - Mel front end

std::vector<float> SortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                        std::optional<int> sourceSampleRate) const {
    return AudioConverter(static_cast<double>(config_.sampleRate)).recordableAtTargetRate(samples, sourceSampleRate);
}

std::span<const float> SortformerDiarizer::streamingInput(std::span<const float> samples,
                                                          std::optional<int> sourceSampleRate,
                                                          std::vector<float>& converted) const {
    // At the target rate the result is a view of the caller's own samples, with no copy. Otherwise
    // it points into converted, which the caller must keep alive as long as the view is used.
    if (!sourceSampleRate || *sourceSampleRate == config_.sampleRate) return samples;
    converted = normalizeSamples(samples, sourceSampleRate);
    return converted;
}

void SortformerDiarizer::appendAudioLocked(std::span<const float> samples) {
    // Once the end padding is in, later samples could not join the stream without a gap, so they
    // are discarded. The warning is given once per stream, not once per call.
    if (melInputExhausted_) {
        if (!warnedDroppedAudio_) {
            logger_.warning("Audio added after finalizeSession is ignored; call reset() to start a new session");
            warnedDroppedAudio_ = true;
        }
        return;
    }
    for (std::size_t at = 0; at < samples.size(); at += kSortformerAudioSlice) {
        const auto slice = samples.subspan(at, std::min(kSortformerAudioSlice, samples.size() - at));
        audioBuffer_.insert(audioBuffer_.end(), slice.begin(), slice.end());
        // The speaker cache and FIFO carry every chunk into the next: one NaN or absurd sample would
        // otherwise reach the rest of the stream.
        AudioConverter::makeRecordable(std::span(audioBuffer_).last(slice.size()));
        // Must be raised before the mel step, which works out from this count how many frames are
        // ready.
        realSamplesReceived_ += static_cast<int64_t>(slice.size());
        preprocessAudioToFeaturesLocked();
    }
}

void SortformerDiarizer::preprocessAudioToFeaturesLocked() {
    const int64_t half = config_.melWindow / 2;
    // The early return also matters for the rounding below: with 199 samples, (199 - 200) / 160
    // truncates to 0 and would announce one frame too soon.
    if (melInputExhausted_ || realSamplesReceived_ < half) return;
    // Frame k is centred on sample 160 * k and its window reaches 200 samples further. So 200
    // samples give 1 frame, 360 give 2, and 16000 give 15800 / 160 + 1 = 99. This is a total since
    // the start of the stream, from which the frames already emitted are taken off.
    const int64_t available = (realSamplesReceived_ - half) / config_.melStride + 1;
    if (available > melFramesEmitted_) emitMelFramesLocked(available - melFramesEmitted_);
}

void SortformerDiarizer::emitMelFramesLocked(int64_t count) {
    const int64_t stride = config_.melStride;
    // The frame counts above never ask for more samples than are buffered; stay inside if they did.
    count = std::min(count, static_cast<int64_t>(audioBuffer_.size()) / stride);
    if (count <= 0) return;
    // lastAudioSample_ is the sample just before the buffer, so pre-emphasis runs on across calls
    // as if the audio had come in one piece.
    const auto features = melSpectrogram_.computeFlatTransposed(audioBuffer_, lastAudioSample_,
                                                                AudioMelSpectrogram::PaddingMode::prePadded, count);
    const auto values = static_cast<std::size_t>(count * config_.melFeatures);
    featureBuffer_.insert(featureBuffer_.end(), features.mel.begin(),
                          features.mel.begin() + static_cast<std::ptrdiff_t>(std::min(values, features.mel.size())));
    // Only the stride is consumed per frame, so 3 frames take 480 samples. The rest of the last
    // window stays, because the next frame overlaps it.
    const auto consumed = static_cast<std::size_t>(count * stride);
    // Has to be read before the erase below removes it.
    lastAudioSample_ = audioBuffer_[consumed - 1];
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    melFramesEmitted_ += count;
}

void SortformerDiarizer::padAndEmitRemainingMelLocked() {
    if (melInputExhausted_) return;
    // Set before the early returns, so that even a session without audio is closed to further
    // samples and a repeated call does not pad twice.
    melInputExhausted_ = true;
    if (realSamplesReceived_ <= 0) return;
    // The padding lets windows run past the last real sample. For 16000 samples this gives 16112 /
    // 160 + 1 = 101 frames, 2 more than the 99 already emitted while streaming.
    const int64_t total = (realSamplesReceived_ + kFFT - config_.melWindow) / config_.melStride + 1;
    if (total <= melFramesEmitted_) return;
    // The pad continues the last sample geometrically, so the pre-emphasised signal is zero there.
    float value = audioBuffer_.empty() ? 0.0f : audioBuffer_.back();
    for (int64_t i = 0; i < kFFT / 2; ++i) {
        value *= kPreemph;
        audioBuffer_.push_back(value);
    }
    emitMelFramesLocked(total - melFramesEmitted_);
}

// MARK: - Chunks

std::optional<SortformerDiarizer::ChunkFeatures> SortformerDiarizer::getNextChunkFeaturesLocked(bool isFinal) {
    const int64_t mels = config_.melFeatures;
    const int64_t lc = static_cast<int64_t>(config_.chunkLeftContext) * config_.subsamplingFactor;
    const int64_t rc = static_cast<int64_t>(config_.chunkRightContext) * config_.subsamplingFactor;
    const int64_t available = static_cast<int64_t>(featureBuffer_.size()) / mels;
    // The core may be cut short by the end of the buffer. The first test below then covers the
    // case of no new frames at all.
    const int64_t end = std::min(available, startFeat_ + config_.coreFrames());
    if (startFeat_ >= end) return std::nullopt;
    // Mid-stream, a chunk waits for its whole right context. With the defaults the first one needs
    // 48 + 56 = 104 mel frames. On the final pass the chunk runs with whatever context is left.
    if (!isFinal && available < end + rc) return std::nullopt;
    // A call cancelled here or in the chunk's prediction leaves the chunk for the next one.
    platform::checkCancellation(stop_);
    ChunkFeatures chunk;
    // The first chunk has nothing before it, so its left context is 0; with the defaults later
    // ones get 8 mel frames. The offsets tell the state update which model frames are context
    // rather than core.
    chunk.leftOffset = std::min(startFeat_, lc);
    chunk.rightOffset = std::min(available - end, rc);
    const int64_t first = startFeat_ - chunk.leftOffset;
    const int64_t last = end + chunk.rightOffset;
    // A copy, so the chunk stays valid when consumeChunkLocked erases from the buffer.
    chunk.mel.assign(featureBuffer_.begin() + static_cast<std::ptrdiff_t>(first * mels),
                     featureBuffer_.begin() + static_cast<std::ptrdiff_t>(last * mels));
    chunk.melLength = last - first;
    chunk.end = end;
    return chunk;
}

void SortformerDiarizer::consumeChunkLocked(int64_t end) {
    const int64_t mels = config_.melFeatures;
    const int64_t lc = static_cast<int64_t>(config_.chunkLeftContext) * config_.subsamplingFactor;
    const int64_t available = static_cast<int64_t>(featureBuffer_.size()) / mels;
    // Called only after the step has succeeded, so a cancelled chunk is still there to be tried
    // again.
    startFeat_ = end;
    // Frames before the next chunk's left context are dropped once they are half the buffer: a whole
    // recording in one call would otherwise move its remainder for every chunk.
    const int64_t consumed = end - lc;
    // With the defaults, end 48 of 104 frames makes 40 disposable; 80 is below 104, so they stay.
    // At end 96 of 152 frames, 88 are disposable; 176 passes 152 and they are erased.
    if (consumed > 0 && 2 * consumed >= available) {
        featureBuffer_.erase(featureBuffer_.begin(),
                             featureBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed * mels));
        // The new start is end - consumed, which is exactly the left context kept in front of it.
        startFeat_ = lc;
    }
}

StreamingUpdateResult SortformerDiarizer::runStepLocked(std::span<const float> mel, int64_t melLength,
                                                        int64_t leftOffset, int64_t rightOffset) {
    const auto output = models_->runMainModel(mel, melLength, state_.spkcache, state_.spkcacheLength, state_.fifo,
                                              state_.fifoLength, config_, stop_);
    const auto dims = static_cast<int64_t>(config_.preEncoderDims);
    // chunkLength says how many embedding rows are valid, and anything after them is left out. The
    // size bound below keeps the view inside the returned data, and the max turns a negative
    // length into an empty view.
    const int64_t wanted = std::max<int64_t>(0, output.chunkLength) * dims;
    const auto embeddings = std::span<const float>(output.chunkEmbeddings)
                                .first(static_cast<std::size_t>(
                                    std::min<int64_t>(wanted, static_cast<int64_t>(output.chunkEmbeddings.size()))));
    const int64_t s = config_.subsamplingFactor;
    // Mel offsets become model frames: the left is rounded to the nearest and the right is rounded
    // up. So 8 gives 1 and 56 gives 7, while a short right context of 50 at the end of a stream
    // also gives 7.
    const auto left = static_cast<int>((leftOffset + s / 2) / s);
    const auto right = static_cast<int>((rightOffset + s - 1) / s);
    // Updates the cache and FIFO in state_ for the next chunk, so chunks must come in stream order
    // and run once each. If the prediction throws, neither this update nor the count below
    // happens.
    auto result = stateUpdater_.streamingUpdate(state_, embeddings, output.predictions, left, right);
    ++diarizerChunkIndex_;
    return result;
}

std::optional<DiarizerChunkResult> SortformerDiarizer::makeStreamingChunkLocked(bool isFinal) {
    if (!models_) throw SortformerError::notInitialized();
    // Picks up what a cancelled call had decoded. Those chunks are already consumed and cannot be
    // run again, so their frames have to be delivered from here.
    Decoded decoded = std::exchange(stopped_, {});
    try {
        // Runs as many chunks as the buffer allows and merges them into one result, keeping the
        // confirmed frames of all and the tentative frames of the last.
        while (auto chunk = getNextChunkFeaturesLocked(isFinal)) {
            auto step = runStepLocked(chunk->mel, chunk->melLength, chunk->leftOffset, chunk->rightOffset);
            consumeChunkLocked(chunk->end);
            decoded.finalized.insert(decoded.finalized.end(), step.confirmed.begin(), step.confirmed.end());
            decoded.finalizedCount += step.confirmedFrameCount();
            decoded.tentative = std::move(step.tentative);
            ++decoded.chunks;
        }
    } catch (const platform::CancellationError&) {
        // The results wait here for the next call, while the interrupted chunk is still in
        // featureBuffer_.
        stopped_ = std::move(decoded);
        throw;
    }
    if (decoded.finalized.empty()) return std::nullopt;
    // Predictions are flat, one value per speaker and frame: 28 values with 4 speakers are 7
    // frames.
    const int64_t tentativeCount = static_cast<int64_t>(decoded.tentative.size()) / config_.numSpeakers;
    // The result starts at the current frame count. The callers advance numFramesProcessed_
    // afterwards; doing it earlier would shift the chunk on the timeline.
    return DiarizerChunkResult(numFramesProcessed_, std::move(decoded.finalized), decoded.finalizedCount,
                               std::move(decoded.tentative), tentativeCount);
}

// MARK: - Streaming

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<int> sourceSampleRate) {
    std::vector<float> converted;
    // Converted before the lock is taken, so resampling does not hold up other calls. Only mel
    // frames are computed in this method, which therefore works without models.
    const std::span<const float> input = streamingInput(samples, sourceSampleRate, converted);
    std::lock_guard guard(lock_);
    appendAudioLocked(input);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked() {
    // Not a final pass, so audio still short of its right context stays buffered for a later call.
    auto chunk = makeStreamingChunkLocked(false);
    if (!chunk) return std::nullopt;
    numFramesProcessed_ += chunk->finalizedFrameCount;
    std::lock_guard timelineGuard(timeline_->lock());
    return timeline_->_addChunkUnlocked(*chunk);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    std::lock_guard guard(lock_);
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<int> sourceSampleRate) {
    std::lock_guard guard(lock_);
    std::vector<float> converted;
    const std::span<const float> input = streamingInput(samples, sourceSampleRate, converted);
    if (melInputExhausted_) {
        appendAudioLocked(input);  // the one-time warning
        return std::nullopt;
    }
    // Slice by slice, each slice's chunks run before the next is taken in, so that a whole recording
    // holds no more features than a slice; the chunks, and so the one update, are those of the whole.
    Decoded whole;
    std::size_t at = 0;
    try {
        // The at == 0 test gives an empty input one pass too, so audio buffered earlier by
        // addAudio is still decoded. An input of 1200000 samples takes three passes, of 524288,
        // 524288 and 151424.
        for (; at < input.size() || at == 0; at += kSortformerAudioSlice) {
            appendAudioLocked(input.subspan(at, std::min(kSortformerAudioSlice, input.size() - at)));
            auto chunk = makeStreamingChunkLocked(false);
            if (!chunk) continue;
            // The trailing 1 only marks that chunks ran, so that append takes over the newer
            // tentative frames.
            whole.append({std::move(chunk->finalizedPredictions), chunk->finalizedFrameCount,
                          std::move(chunk->tentativePredictions), 1});
        }
    } catch (const platform::CancellationError&) {
        // A stopped call keeps what it decoded and the audio it had not taken in for the next call.
        appendAudioLocked(input.subspan(std::min(input.size(), at + kSortformerAudioSlice)));
        // Order matters: whole holds the earlier slices and stopped_ the chunks of the interrupted
        // one, and together they go back into stopped_ for the next call.
        whole.append(std::exchange(stopped_, {}));
        stopped_ = std::move(whole);
        throw;
    }
    if (whole.finalized.empty()) return std::nullopt;
    const int64_t tentativeCount = static_cast<int64_t>(whole.tentative.size()) / config_.numSpeakers;
    // Built before the count below moves on, so its start is the first frame not yet on the
    // timeline.
    const DiarizerChunkResult chunk(numFramesProcessed_, std::move(whole.finalized), whole.finalizedCount,
                                    std::move(whole.tentative), tentativeCount);
    numFramesProcessed_ += whole.finalizedCount;
    std::lock_guard timelineGuard(timeline_->lock());
    return timeline_->_addChunkUnlocked(chunk);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    // A second call returns nothing rather than adding the tail again.
    if (finalized_) return std::nullopt;
    // Pads first, so the last real samples have mel frames before the final chunks are cut. When
    // an earlier call was cancelled after this point, it does nothing and the loop resumes.
    padAndEmitRemainingMelLocked();

    std::vector<float> finalized;
    std::vector<float> tentative;
    bool anyResult = false;
    // The final pass accepts short cores and missing right context, so it drains the buffer.
    while (auto chunk = makeStreamingChunkLocked(true)) {
        anyResult = true;
        finalized.insert(finalized.end(), chunk->finalizedPredictions.begin(), chunk->finalizedPredictions.end());
        numFramesProcessed_ += chunk->finalizedFrameCount;
        tentative = std::move(chunk->tentativePredictions);
    }
    // With no new result, the provisional tail already on the timeline is the one to settle.
    if (!anyResult) tentative = timeline_->tentativePredictions();
    // No later chunk can revise the tentative frames now, so they are confirmed as they are, after
    // the confirmed ones.
    finalized.insert(finalized.end(), tentative.begin(), tentative.end());
    numFramesProcessed_ += static_cast<int64_t>(tentative.size()) / config_.numSpeakers;

    std::optional<DiarizerTimelineUpdate> update;
    // Predictions go in before the timeline is finalized below, and the empty tentative list shows
    // that nothing provisional is left.
    if (!finalized.empty()) update = timeline_->addPredictions(std::move(finalized), {});
    {
        std::lock_guard timelineGuard(timeline_->lock());
        timeline_->_finalizeUnlocked();
    }
    // Set last, so that a call ended by an exception can be made again.
    finalized_ = true;
    return update;
}

// MARK: - Whole recordings

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<int> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
    // Conversion comes before the lock here and in the file overload below, so long resampling
    // does not block other calls.
    const std::vector<float> converted = normalizeSamples(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    return processCompleteLocked(converted, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
    const std::vector<float> samples =
        AudioConverter(static_cast<double>(config_.sampleRate)).resampleAudioFile(audioFileURL);
    std::lock_guard guard(lock_);
    return processCompleteLocked(samples, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteLocked(const std::vector<float>& samples,
                                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                                            bool finalizeOnCompletion,
                                                                            const ProgressCallback& progressCallback) {
    if (!models_) throw SortformerError::notInitialized();
    // Nothing streamed since the last reset (enrolment leaves both at 0): the enrolled voices stay.
    const bool keep = keepingEnrolledSpeakers.value_or(realSamplesReceived_ == 0 && diarizerChunkIndex_ == 0);
    // When the voices are kept, state_ carries over their cache and FIFO, and the recording is
    // decoded as a continuation of them.
    if (!keep) state_ = SortformerStreamingState(config_);
    resetBuffersLocked(keep);

    const auto total = static_cast<int64_t>(samples.size());
    // Whole recordings take their features from this loader, not from audioBuffer_ and
    // featureBuffer_, but share runStepLocked with streaming.
    SortformerFeatureLoader loader(config_, samples);
    std::vector<float> finalized;
    std::vector<float> tentative;
    int64_t chunks = 0;
    while (true) {
        // Unlike streaming, a cancelled run hands nothing to the next call: its predictions are
        // locals, and the timeline was already reset above.
        platform::checkCancellation(stop_);
        auto chunk = loader.next();
        if (!chunk) break;
        auto step = runStepLocked(chunk->chunkFeatures, chunk->chunkLength, chunk->leftOffset, chunk->rightOffset);
        finalized.insert(finalized.end(), step.confirmed.begin(), step.confirmed.end());
        tentative = std::move(step.tentative);
        ++chunks;
        // The callback runs with lock_ held. Each default chunk counts as 48 * 160 = 7680 samples,
        // and the min keeps a short last chunk from reporting more than the total.
        if (progressCallback)
            progressCallback(std::min(total, diarizerChunkIndex_ * config_.coreFrames() * config_.melStride), total,
                             chunks);
    }
    // Tentative frames count too, as the recording has no later chunk that could replace them.
    const auto values = static_cast<int64_t>(finalized.size() + tentative.size());
    numFramesProcessed_ = values / config_.numSpeakers;
    if (config_.debugMode) {
        std::printf("[DEBUG] Phase 2 complete: diarizerChunks=%lld, totalProbs=%lld, totalFrames=%lld\n",
                    static_cast<long long>(diarizerChunkIndex_), static_cast<long long>(values),
                    static_cast<long long>(numFramesProcessed_));
        std::fflush(stdout);
    }
    timeline_->rebuild(std::move(finalized), std::move(tentative), keep, finalizeOnCompletion);
    return timeline_;
}

// MARK: - Enrolment

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                                   std::optional<int> sourceSampleRate,
                                                                   std::optional<std::string> named,
                                                                   bool overwritingAssignedSpeakerName) {
    const std::string who = named ? "named '" + *named + "'" : "(no name)";
    // Tested before the models are, so an empty clip returns null even on a diarizer that has not
    // been initialized.
    if (withAudio.empty()) {
        logger_.warning("Failed to enroll speaker " + who + " because no speech detected");
        return nullptr;
    }
    const std::vector<float> samples = normalizeSamples(withAudio, sourceSampleRate);
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    return enrollLocked(samples, who, named, overwritingAssignedSpeakerName);
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollLocked(const std::vector<float>& samples,
                                                                  const std::string& who,
                                                                  const std::optional<std::string>& named,
                                                                  bool overwritingAssignedSpeakerName) {
    if (timeline_->hasSegments())
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    std::set<int64_t> kept;
    {
        std::lock_guard timelineGuard(timeline_->lock());
        // Segments go but speakers stay, so earlier enrolments can be matched against the new
        // voice.
        timeline_->_resetUnlocked(true);
    }
    // A snapshot from before the new audio runs. Decoding may add speakers to the timeline, and
    // this set tells the earlier ones from those.
    for (const auto& [slot, speaker] : timeline_->speakers()) kept.insert(slot);

    // Drops streamed audio still in the buffers, so that it cannot mix with the enrolment clip.
    // state_ is left alone because it holds the voices enrolled so far.
    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    // However the enrolment ends, the stream starts afresh; the state keeps the voice.
    struct StreamReset {
        SortformerDiarizer& self;
        // The destructor covers every exit, the null returns and exceptions included. Zero
        // counters are also what processCompleteLocked looks for when it decides to keep enrolled
        // voices.
        ~StreamReset() {
            self.resetMelStreamLocked();
            self.diarizerChunkIndex_ = 0;
            self.numFramesProcessed_ = 0;
        }
    } streamReset{*this};
    // Removes the speakers that the enrolment audio brought in, apart from slots entered in kept.
    const auto keepKept = [&] {
        timeline_->resetKeepingSpeakersWhere(
            [&](const DiarizerSpeaker& speaker) { return kept.contains(speaker.index()); });
    };

    // Frames of speech per slot over the whole clip; the slot with the most is taken to be the new
    // voice.
    std::map<int64_t, int64_t> tally;
    std::optional<DiarizerTimelineUpdate> last;
    const auto runChunks = [&] {
        while (auto chunk = makeStreamingChunkLocked(false)) {
            numFramesProcessed_ += chunk->finalizedFrameCount;
            {
                std::lock_guard timelineGuard(timeline_->lock());
                last = timeline_->_addChunkUnlocked(*chunk);
            }
            // Only finalized segments are added per update. Tentative ones may be reported again
            // by the next update and would be counted twice.
            for (const auto& segment : last->finalizedSegments)
                tally[segment.speakerIndex] += segment.endFrame - segment.startFrame;
        }
    };
    // Slice by slice, as process() takes a whole recording; the padded end last.
    for (std::size_t at = 0; at < samples.size(); at += kSortformerAudioSlice) {
        appendAudioLocked(
            std::span<const float>(samples).subspan(at, std::min(kSortformerAudioSlice, samples.size() - at)));
        runChunks();
    }
    // Without the padded end, the clip's last frames could lack the right context that a chunk
    // waits for.
    padAndEmitRemainingMelLocked();
    runChunks();
    // No update means that no frames were confirmed. The message names one core plus its right
    // context: 0.08 * (6 + 7) = 1.04 seconds with the defaults.
    if (!last) {
        const float seconds =
            config_.frameDurationSeconds() * static_cast<float>(config_.chunkLen + config_.chunkRightContext);
        logger_.warning("Failed to enroll speaker " + who + ": not enough audio was provided. " +
                        "Please provide at least " + fixedText(static_cast<double>(seconds), 2) +
                        " seconds of speech.");
        return nullptr;
    }
    // Added once, from the last update alone, since nothing comes after it to replace these
    // segments.
    for (const auto& segment : last->tentativeSegments)
        tally[segment.speakerIndex] += segment.endFrame - segment.startFrame;

    // The most frames wins; on equal counts the lowest slot.
    std::optional<int64_t> chosen;
    // Starting at 0 with a strict comparison means a slot without frames is never chosen. A tally
    // of 12 for slot 0, 12 for slot 2 and 5 for slot 3 gives slot 0.
    int64_t best = 0;
    for (const auto& [slot, frames] : tally)
        if (frames > best) {
            best = frames;
            chosen = slot;
        }
    if (!chosen || best < 1) {
        logger_.warning("Failed to enroll speaker " + who + " because no speech detected");
        keepKept();
        return nullptr;
    }

    // Held in a local because the iterator found below points into it.
    const auto speakers = timeline_->speakers();
    const auto existing = speakers.find(*chosen);
    // A matched speaker without a name is taken over with no warning; only an existing name needs
    // the caller's permission.
    if (existing != speakers.end() && existing->second->name()) {
        const std::string oldName = *existing->second->name();
        if (!overwritingAssignedSpeakerName) {
            logger_.warning("Failed to enroll speaker " + who + ": diarizer matched existing speaker '" + oldName +
                            "' " + "at index " + std::to_string(*chosen) + " and overwritingAssignedSpeakerName=false");
            keepKept();
            return nullptr;
        }
        logger_.warning("Newly-enrolled speaker " + who + " will overwrite the old one named " + oldName +
                        " at index " + std::to_string(*chosen));
    }
    auto speaker = timeline_->upsertSpeaker(named, *chosen);
    // Must come before the final keepKept, which would otherwise remove the speaker just enrolled.
    if (speaker) kept.insert(*chosen);
    logger_.info("Enrolled speaker " + who + " with " + std::to_string(samples.size()) + " samples " + "(" +
                 fixedText(static_cast<double>(samples.size()) / config_.sampleRate, 1) + "s), " +
                 "spkcache=" + std::to_string(state_.spkcacheLength) + ", fifo=" + std::to_string(state_.fifoLength));
    keepKept();
    return speaker;
}

}  // namespace vocalith

/*
 * Turns audio into speaker probabilities per 10 ms frame, either for a whole recording or as a
 * stream, and thresholds them into segments. Both ways run the model on a chunk together with
 * state_, then let updater_ fold the result back into state_, so chunks must go through in time
 * order. A stream buffers samples in the front end, which computes mel frames in batches and
 * releases chunks once their right context exists; finishing it flushes the shorter remainder. The
 * whole-recording way computes all features first and can skip chunks without speech.
 */
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Diarizer.hpp"

#include "Vocalith/Shared/Elapsed.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <algorithm>
#include <chrono>

namespace vocalith {
namespace {

using Clock = std::chrono::steady_clock;

// In samples at 16 kHz: a 10 ms hop, half of the 512-point FFT and a 25 ms window. The frame
// arithmetic below relies on these matching what melExtractor passes on.
constexpr int64_t kHop = 160;
constexpr int64_t kHalfFFT = 256;
constexpr int64_t kWindow = 400;

// The streaming front end passes a pre-emphasis of 0 because computeMel applies the filter itself,
// with the true previous sample across batch borders; a second pass here would filter the signal
// twice.
std::shared_ptr<AudioMelSpectrogram> melExtractor(const Nemotron3Config& config, float preemph) {
    return std::make_shared<AudioMelSpectrogram>(16000, config.melFeatures, 512, kHop, kWindow, preemph, 0,
                                                 AudioMelSpectrogram::defaultLogFloor,
                                                 AudioMelSpectrogram::LogFloorMode::additive, false);
}

}  // namespace

// MARK: - Streaming front end

Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(Nemotron3Config config)
    : config(std::move(config)), mel(melExtractor(this->config, 0.0f)) {}

// audioStart and melCacheStart are the absolute positions of the first buffered sample and mel
// frame. They have to return to zero together with the buffers and counters, or later index
// subtractions would point at the wrong place.
void Nemotron3StreamingFrontend::reset() {
    audio.clear();
    melCache.clear();
    audioStart = 0;
    samplesReceived = 0;
    melCacheStart = 0;
    melFramesComputed = 0;
    nextCoreMel = 0;
}

// Adds at most one batch of mel frames to melCache and returns false when nothing new can be
// computed, which ends the loop in nextChunk. For 16,000 samples, 99 frames are ready while the
// stream is open, (16000 − 256) / 160 + 1, and 101 once it is final, (16000 + 512 − 400) / 160 +
// 1.
bool Nemotron3StreamingFrontend::computeMel(bool final) {
    const int64_t N = samplesReceived;
    const int64_t f = melFramesComputed;
    // The final count equals the whole-buffer computation's; before it, only frames whose window
    // lies wholly within the samples received. At most a batch at a time, so that a whole
    // recording never needs its signal and spectrogram at once.
    const int64_t ready = final ? (N >= 1 ? (N + 2 * kHalfFFT - kWindow) / kHop + 1 : 0)
                                : (N >= kHalfFFT ? (N - kHalfFFT) / kHop + 1 : 0);
    const int64_t e = std::min(ready, f + melBatchFrames);
    if (f >= e) return false;

    // Negative for the first two frames (−256 and −96). Positions before sample 0, and at the end
    // those past the last sample, keep the zeros the signal was filled with, which stands in for
    // centre padding.
    const int64_t base = kHop * f - kHalfFFT;  // absolute sample of signal[0]
    std::vector<float> signal(static_cast<size_t>(kHop * (e - 1 - f) + 2 * kHalfFFT), 0.0f);
    const int64_t first = std::max<int64_t>(base, 0);
    const int64_t last = std::min<int64_t>(N, kHop * (e - 1) + kHalfFFT);  // exclusive
    for (int64_t i = first; i < last; ++i) {
        const float x = audio[static_cast<size_t>(i - audioStart)];
        // Reads one sample before the batch, which is why the trimming below keeps it; only the
        // very first sample of the stream has no predecessor.
        const float previous = i > 0 ? audio[static_cast<size_t>(i - 1 - audioStart)] : 0.0f;
        signal[static_cast<size_t>(i - base)] = x - preemph * previous;
    }
    const auto features = mel->computeFlatTransposed(signal, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, e - f);
    melCache.insert(melCache.end(), features.mel.begin(),
                    features.mel.begin() + static_cast<std::ptrdiff_t>((e - f) * config.melFeatures));
    melFramesComputed = e;

    // One sample before the next frame's first stays, for the pre-emphasis; what is before it goes
    // once it is half the buffer.
    const int64_t keep = std::min(N, std::max<int64_t>(kHop * e - kHalfFFT - 1, 0));
    if (keep > audioStart && 2 * (keep - audioStart) >= static_cast<int64_t>(audio.size())) {
        audio.erase(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(keep - audioStart));
        audioStart = keep;
    }
    return true;
}

// Returns the next core with its context, or nullopt when more audio is needed or none is left.
// With a core of 72 and a right context of 32 an open stream waits for 104 mel frames, that is 160
// × 103 + 256 = 16,736 samples; a final call takes whatever remains.
std::optional<Nemotron3FeatureLoader::Chunk> Nemotron3StreamingFrontend::nextChunk(bool final) {
    const int64_t S = config.subsamplingFactor;
    const int64_t lcMel = config.chunkLeftContext * S;
    const int64_t rcMel = config.chunkRightContext * S;
    const int64_t coreMel = config.chunkLen * S;
    while (melFramesComputed < nextCoreMel + coreMel + rcMel && computeMel(final)) {}
    const int64_t h = melFramesComputed;
    const int64_t l = nextCoreMel;
    if (coreMel <= 0 || l >= h) return std::nullopt;
    if (!final && h < l + coreMel + rcMel) return std::nullopt;
    const int64_t end = std::min(l + coreMel, h);
    const int64_t right = std::min(h - end, rcMel);
    const int64_t left = std::min(l, lcMel);
    const int64_t width = config.melFeatures;

    std::vector<float> features(static_cast<size_t>(config.chunkMelFrames() * width), 0.0f);
    // l is an absolute frame number while the cache may have lost its front, hence the
    // subtraction. The release below never goes past the next chunk's left context, so the offset
    // stays non-negative.
    const int64_t from = (l - left - melCacheStart) * width;
    const int64_t count = std::min<int64_t>((end + right - (l - left)) * width, static_cast<int64_t>(features.size()));
    std::copy_n(melCache.begin() + from, count, features.begin());
    const int length = static_cast<int>(end + right - (l - left));

    nextCoreMel = end;
    // Frames before the next chunk's left context go once they are half the cache: a whole recording
    // in one call would otherwise move its remainder for every chunk.
    const int64_t release = end - lcMel;
    if (release > melCacheStart && 2 * (release - melCacheStart) >= h - melCacheStart) {
        melCache.erase(melCache.begin(),
                       melCache.begin() + static_cast<std::ptrdiff_t>((release - melCacheStart) * width));
        melCacheStart = release;
    }
    return Nemotron3FeatureLoader::Chunk{std::move(features), length, static_cast<int>(left), static_cast<int>(right)};
}

// MARK: - Diarizer

Nemotron3Diarizer::Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models)
    : config_(std::move(config)),
      models_(std::move(models)),
      updater_(config_, models_.silenceEmbedding),
      state_(config_),
      frontend_(config_) {}

// Replaces the speaker memory and empties the front end together: memory from one recording would
// otherwise steer the speaker slots of the next. The last profile is kept.
void Nemotron3Diarizer::reset() {
    state_ = Nemotron3StreamingState(config_);
    frontend_.reset();
    streamFinished_ = false;
    warnedFinishedAppend_ = false;
    streamedFrameCount_ = 0;
}

// Rounds to the nearest encoder frame, halves upwards: with a factor of 8, 4 mel frames count as 1
// and 3 as 0.
int Nemotron3Diarizer::leftContextFrames(int leftOffsetMel) const {
    const int S = config_.subsamplingFactor;
    return (leftOffsetMel + S / 2) / S;
}

// Rounds up, so that a partly filled encoder frame still counts as context: 20 mel frames give (20
// + 7) / 8 = 3.
int Nemotron3Diarizer::rightContextFrames(int rightOffsetMel) const {
    const int S = config_.subsamplingFactor;
    return (rightOffsetMel + S - 1) / S;
}

Nemotron3Models::Output Nemotron3Diarizer::runModel(std::span<const float> features, int length,
                                                    const std::stop_token& stop) const {
    return config_.splitGraph ? models_.runSplit(features, length, state_, config_, stop)
                              : models_.run(features, length, state_, config_, stop);
}

// The model has to read state_ before the updater changes it, as its predictions describe the
// memory it was given along with the chunk.
Nemotron3ChunkResult Nemotron3Diarizer::step(std::span<const float> chunkFeatures, int chunkMelLength,
                                             int leftOffsetMel, int rightOffsetMel) {
    const auto output = runModel(chunkFeatures, chunkMelLength);
    return updater_.update(state_, output.chunkEmbeddings, output.chunkLength, output.predictions,
                           output.highResPredictions, leftContextFrames(leftOffsetMel),
                           rightContextFrames(rightOffsetMel));
}

// Discards any stream in progress, and leaves state_ holding this recording's memory, so call
// reset() before streaming afterwards. speechMask has one entry per mel frame.
Nemotron3Diarizer::Probabilities Nemotron3Diarizer::processComplete(std::span<const float> audio,
                                                                    const std::optional<std::vector<bool>>& speechMask,
                                                                    const std::stop_token& stop) {
    reset();
    PipelineProfile profile;
    const auto t0 = Clock::now();
    const auto features =
        melExtractor(config_, AudioMelSpectrogram::defaultPreemph)
            ->computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
    const int M = static_cast<int>(features.melLength);
    const int frames = static_cast<int>(features.numFrames);
    profile.melSeconds = secondsSince(t0);

    const int n = config_.numSpeakers;
    const int S = config_.subsamplingFactor;
    const int E = config_.chunkEncFrames();
    std::vector<float> output;
    output.reserve(static_cast<size_t>(M) * static_cast<size_t>(n));
    Nemotron3FeatureLoader loader(config_, features.mel, M, frames);
    int cursor = 0;
    while (true) {
        platform::checkCancellation(stop);
        auto t = Clock::now();
        auto chunk = loader.next();
        profile.chunkSliceSeconds += secondsSince(t);
        if (!chunk) break;
        // Follows the loader's own advance, so cursor to end is the core that loader.next() has
        // just returned, without its context.
        const int end = std::min(cursor + config_.chunkLen * S, M);
        const int lc = leftContextFrames(chunk->leftOffset);
        const int rc = rightContextFrames(chunk->rightOffset);
        bool run = true;
        if (speechMask) {
            // Frames beyond a short mask count as silence, so a chunk whose core starts past the
            // mask's end is skipped.
            const int reach = std::min(static_cast<int>(speechMask->size()), end);
            run = cursor < reach && std::any_of(speechMask->begin() + cursor, speechMask->begin() + reach,
                                                [](bool speech) { return speech; });
        }
        if (!run) {
            // A skipped chunk still has to fill its time with zeros, or later frames would shift.
            // With 13 encoder frames, 4 of them right context, a full chunk gives min(13 − 4, 13)
            // × 8 = 72 frames. The model does not run and state_ stays as it was.
            const int v = (chunk->length + S - 1) / S;
            const int frameCount = std::min(E - lc - rc, std::max(v - lc, 0)) * config_.upsampleFactor;
            output.insert(output.end(), static_cast<size_t>(frameCount) * static_cast<size_t>(n), 0.0f);
            ++profile.skippedChunks;
            cursor = end;
            continue;
        }
        cursor = end;
        t = Clock::now();
        const auto modelOutput = runModel(chunk->features, chunk->length, stop);
        // Wall time around the whole call; the three figures after it are the ones the model
        // output reports for itself.
        profile.inferenceSeconds += secondsSince(t);
        profile.inputPrepSeconds += modelOutput.inputPrepSeconds;
        profile.predictSeconds += modelOutput.predictSeconds;
        profile.readbackSeconds += modelOutput.readbackSeconds;
        t = Clock::now();
        const auto result = updater_.update(state_, modelOutput.chunkEmbeddings, modelOutput.chunkLength,
                                            modelOutput.predictions, modelOutput.highResPredictions, lc, rc);
        profile.stateUpdateSeconds += secondsSince(t);
        t = Clock::now();
        output.insert(output.end(), result.probabilities.begin(), result.probabilities.end());
        profile.outputAppendSeconds += secondsSince(t);
        ++profile.chunkCount;
    }
    // Whole encoder frames can reach past the audio: a last core of 50 mel frames, if skipped,
    // adds 7 × 8 = 56 rows. The surplus is cut here.
    const int frameCount = std::min(static_cast<int>(output.size() / static_cast<size_t>(n)), frames);
    output.resize(static_cast<size_t>(frameCount) * static_cast<size_t>(n));
    profile.totalSeconds = secondsSince(t0);
    lastProfile_ = profile;
    return {std::move(output), frameCount};
}

// Only stores the samples; mel and model work waits for processBufferedAudio or finishStream.
// Buffer and counter must grow together, since audioStart plus the buffer's size equals
// samplesReceived.
void Nemotron3Diarizer::appendAudio(std::span<const float> samples) {
    if (streamFinished_) {
        if (!warnedFinishedAppend_) {
            logger_.warning("Audio appended after finishStream is ignored; call reset() to start a new stream");
            warnedFinishedAppend_ = true;
        }
        return;
    }
    frontend_.audio.insert(frontend_.audio.end(), samples.begin(), samples.end());
    frontend_.samplesReceived += static_cast<int64_t>(samples.size());
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::processBufferedAudio() { return runChunks(false); }

// The flag is set before the chunks run, so a second call returns nothing even if the first one
// threw.
std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::finishStream() {
    if (streamFinished_) return {};
    streamFinished_ = true;
    return runChunks(true);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::runChunks(bool final) {
    std::vector<Nemotron3ChunkResult> results;
    while (auto chunk = frontend_.nextChunk(final)) {
        auto result = step(chunk->features, chunk->length, chunk->leftOffset, chunk->rightOffset);
        if (final) {
            // The final chunk's output may be rounded up to whole encoder frames. If 72 of 101 mel
            // frames have been returned, a result of 32 frames is cut to the remaining 29, so the
            // stream's total does not exceed its mel frames.
            const int64_t remaining = std::max<int64_t>(frontend_.melFramesComputed - streamedFrameCount_, 0);
            if (result.frameCount > remaining) {
                result.frameCount = static_cast<int>(remaining);
                result.probabilities.resize(static_cast<size_t>(remaining) * static_cast<size_t>(result.numSpeakers));
            }
        }
        streamedFrameCount_ += result.frameCount;
        results.push_back(std::move(result));
    }
    return results;
}

// Turns runs of frames strictly above the threshold into segments, separately per speaker, so
// segments of different speakers may overlap. Frames 10 to 34 at 0.01 s become 0.10–0.35 s, kept
// if that lasts at least minDurationSeconds.
std::vector<Nemotron3Segment> Nemotron3Diarizer::segments(std::span<const float> probabilities, int frameCount,
                                                          int numSpeakers, float threshold, float frameSeconds,
                                                          float minDurationSeconds) {
    std::vector<Nemotron3Segment> found;
    if (frameCount <= 0 || numSpeakers <= 0) return found;
    // The 64-bit frame keeps the product from overflowing int; positions beyond a short array read
    // as 0.
    const auto value = [&](int64_t frame, int slot) {
        const auto at = static_cast<size_t>(frame * numSpeakers + slot);
        return at < probabilities.size() ? probabilities[at] : 0.0f;
    };
    for (int slot = 0; slot < numSpeakers; ++slot) {
        int64_t start = -1;
        // Goes one step past the last frame, where active is false, so that a run still open at
        // the end is closed.
        for (int64_t i = 0; i <= frameCount; ++i) {
            const bool active = i < frameCount && value(i, slot) > threshold;
            if (active && start < 0) start = i;
            if (!active && start >= 0) {
                if (static_cast<float>(i - start) * frameSeconds >= minDurationSeconds)
                    found.push_back(
                        {slot, static_cast<float>(start) * frameSeconds, static_cast<float>(i) * frameSeconds});
                start = -1;
            }
        }
    }
    // Segments were collected speaker by speaker; the stable sort keeps that order for equal start
    // times, so the lower speaker index comes first.
    std::stable_sort(found.begin(), found.end(), [](const Nemotron3Segment& a, const Nemotron3Segment& b) {
        return a.startSeconds < b.startSeconds;
    });
    return found;
}

}  // namespace vocalith

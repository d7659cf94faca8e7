/*
 * Turns raw audio into loaded model inputs through two overlapping queues. Samples collect in
 * audioQueue_ until whole analysis chunks are there; processAudioQueueLocked() makes them
 * normalized mel frames in melQueue_, and emitNextChunk() moves one model chunk into the single
 * shared input, overwriting the chunk before. To get the last frames out, drain first, then call
 * emitNextChunk() until it returns null. A snapshot holds queues, mean, mask position and model
 * state together, since they describe the same point of the stream.
 */
#include "Vocalith/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"

#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {

// MARK: - Queue

StreamingChunkQueue::StreamingChunkQueue(int64_t chunkLength, int64_t leftContextLength, int64_t rightContextLength,
                                         int64_t stride)
    : stride(stride),
      contextFloats((leftContextLength + rightContextLength) * stride),
      chunkFloats(chunkLength * stride),
      paddedChunkFloats(chunkLength * stride + (leftContextLength + rightContextLength) * stride),
      leftContextFloats(leftContextLength * stride) {
    // Room for two padded chunks spares small appends a reallocation. The zeros stand in for the
    // left context, so the first chunk's own part starts at the first real float.
    buffer.reserve(static_cast<std::size_t>(2 * paddedChunkFloats));
    buffer.assign(static_cast<std::size_t>(leftContextFloats), 0.0f);
}

void StreamingChunkQueue::append(std::span<const float> floats) {
    // Erasing the consumed front, like a reallocation, invalidates the spans handed out by the pop
    // methods, so a caller must finish with a chunk before appending to the same queue.
    if (buffer.capacity() < buffer.size() + floats.size() && head > 0) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
    buffer.insert(buffer.end(), floats.begin(), floats.end());
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    if (unreadFloats() < paddedChunkFloats) return std::nullopt;
    const auto chunk = std::span<const float>(buffer).subspan(static_cast<std::size_t>(head),
                                                              static_cast<std::size_t>(paddedChunkFloats));
    // Only the chunk's own floats count as consumed; the trailing contextFloats stay unread and
    // open the next chunk.
    head += chunkFloats;
    return chunk;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    if (unreadFloats() < paddedChunkFloats) return std::nullopt;
    // With chunkFloats 4, contextFloats 3 and 13 unread, n is (13 - 3) / 4 = 2: the span holds 11
    // floats, the head moves 8, and 5 stay for later.
    const int64_t n = std::max<int64_t>(1, (unreadFloats() - contextFloats) / chunkFloats);
    const auto chunk = std::span<const float>(buffer).subspan(
        static_cast<std::size_t>(head), static_cast<std::size_t>(n * chunkFloats + contextFloats));
    head += n * chunkFloats;
    return chunk;
}

void StreamingChunkQueue::reset() {
    buffer.clear();
    head = 0;
    buffer.assign(static_cast<std::size_t>(leftContextFloats), 0.0f);
}

// MARK: - Provider

LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& m, std::optional<Snapshot> restoringFrom)
    : logger_("LSEENDFeatureProvider"),
      metadata_(m),
      melSpectrogram_(m.sampleRate, m.nMels, m.nFFT(), m.hopLength, m.winLength, 0.0f, 0, 1e-10f,
                      AudioMelSpectrogram::LogFloorMode::clamped, true),
      melQueue_(m.chunkSize * m.subsampling, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels),
      audioQueue_(m.chunkSize * m.subsampling * m.hopLength, m.nFFT() / 2, m.nFFT() / 2 - m.hopLength, 1),
      cmnMean_(static_cast<std::size_t>(m.nMels), 0.0f),
      flushSampleCount_(m.hopLength * (m.convDelay * m.subsampling + m.contextSize) + m.nFFT() / 2),
      chunkFrames_(m.chunkSize),
      nMels_(m.nMels) {
    // A run of convDelay zeros, then chunkSize ones; emitNextChunk() slides a window of chunkSize
    // over it and stays on the ones once there.
    decoderMask_.assign(static_cast<std::size_t>(m.convDelay), 0.0f);
    decoderMask_.insert(decoderMask_.end(), static_cast<std::size_t>(m.chunkSize), 1.0f);
    if (restoringFrom) {
        input_ = std::make_unique<LSEENDInput>(m, restoringFrom->state);
        melQueue_ = restoringFrom->melQueue;
        audioQueue_ = restoringFrom->audioQueue;
        cmnMean_ = restoringFrom->cmnMean;
        cmnCount_ = restoringFrom->cmnCount;
        decoderMaskEnd_ = restoringFrom->decoderMaskEnd;
    } else {
        input_ = std::make_unique<LSEENDInput>(m);
    }
}

// Resampling runs outside the lock, so it does not hold up other calls. Without eager
// preprocessing the audio waits in the queue until emitNextChunk() or a later eager call.
void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    // The model's state carries every chunk into the next: one NaN or absurd sample would otherwise
    // reach the rest of the stream.
    const std::vector<float> recordable =
        AudioConverter(static_cast<double>(metadata_.sampleRate)).recordableAtTargetRate(samples, sampleRate);
    std::lock_guard guard(lock_);
    audioQueue_.append(recordable);
    if (eagerPreprocessing) processAudioQueueLocked();
}

int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& url) {
    std::vector<float> samples = AudioConverter(static_cast<double>(metadata_.sampleRate)).resampleAudioFile(url);
    AudioConverter::makeRecordable(samples);
    std::lock_guard guard(lock_);
    audioQueue_.append(samples);
    processAudioQueueLocked();
    return static_cast<int64_t>(samples.size());
}

// The caller must hold lock_, which is not recursive. The audio context is nFFT - hopLength in
// total, so n popped chunks have room for exactly n × chunkSize × subsampling windows one hop
// apart.
void LSEENDFeatureProvider::processAudioQueueLocked() {
    const auto slice = audioQueue_.popAllChunks();
    if (!slice) return;
    auto features =
        melSpectrogram_.computeFlatTransposed(*slice, 0, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt);
    const int64_t frames = features.melLength;
    const auto bands = static_cast<std::size_t>(nMels_);
    features.mel.resize(static_cast<std::size_t>(frames) * bands);
    // The factor is 1 / ln 10, so a natural logarithm of 4.605 (energy 100) becomes 2.
    for (float& v : features.mel) v *= log10Scale;
    for (int64_t f = 0; f < frames; ++f) {
        float* frame = features.mel.data() + static_cast<std::size_t>(f) * bands;
        // A frame with a value that is not finite would poison the mean for the rest of the
        // stream: it neither enters nor counts, and goes on as it is.
        if (!std::all_of(frame, frame + bands, [](float v) { return std::isfinite(v); })) {
            if (!warnedNonFinite_) {
                warnedNonFinite_ = true;
                logger_.warning("A mel frame that is not finite was left out of the running mean");
            }
            for (std::size_t b = 0; b < bands; ++b) frame[b] -= cmnMean_[b];
            continue;
        }
        ++cmnCount_;
        const float weight = 1.0f / static_cast<float>(cmnCount_);
        // The mean takes the frame in before it is subtracted: values 2 then 4 in one band give
        // means 2 and 3 and outputs 0 and 1, so the first finite frame of a fresh stream comes out
        // as zeros.
        for (std::size_t b = 0; b < bands; ++b) {
            cmnMean_[b] += (frame[b] - cmnMean_[b]) * weight;
            frame[b] -= cmnMean_[b];
        }
    }
    melQueue_.append(features.mel);
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard guard(lock_);
    processAudioQueueLocked();
    const auto chunk = melQueue_.popNextChunk();
    if (!chunk) return nullptr;
    // Reached only with a chunk in hand, so a null return uses up no warm-up. With convDelay 9 and
    // chunkFrames_ 5 the mask has 14 entries: end goes 5, 10, 14 and warmup 5, 4, 0, the number of
    // zeros in each window.
    const auto maskCount = static_cast<int64_t>(decoderMask_.size());
    const int64_t end = std::min(maskCount, decoderMaskEnd_ + chunkFrames_);
    decoderMaskEnd_ = end;
    const int64_t start = end - chunkFrames_;
    const int64_t warmup = std::min(chunkFrames_, maskCount - end);
    const auto mismatch = [](int64_t given, int64_t expected) {
        return LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(given) +
                                             " expected=" + std::to_string(expected));
    };
    auto& mask = *input_->decoderMask();
    if (mask.count() != chunkFrames_) throw mismatch(chunkFrames_, mask.count());
    std::copy_n(decoderMask_.begin() + static_cast<std::ptrdiff_t>(start), chunkFrames_, mask.dataAs<float>());
    auto& mel = *input_->melFeatures();
    if (mel.count() != static_cast<int64_t>(chunk->size()))
        throw mismatch(static_cast<int64_t>(chunk->size()), mel.count());
    std::copy(chunk->begin(), chunk->end(), mel.dataAs<float>());
    input_->warmupFrames = warmup;
    return input_.get();
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard guard(lock_);
    audioQueue_.append(std::vector<float>(static_cast<std::size_t>(flushSampleCount_), 0.0f));
    // What lies beyond the context is filled up to a whole chunk: with chunkFloats 100,
    // contextFloats 30 and 375 unread, r is 345 % 100 = 45, and 55 more zeros give 430, four
    // chunks with context.
    const int64_t r =
        std::max<int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats) % audioQueue_.chunkFloats;
    if (r > 0) audioQueue_.append(std::vector<float>(static_cast<std::size_t>(audioQueue_.chunkFloats - r), 0.0f));
    if (flush) processAudioQueueLocked();
}

// The model state needs a deep copy because each prediction writes into the live arrays. predict()
// does not take this lock, so none may be running on the input meanwhile.
LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() {
    std::lock_guard guard(lock_);
    return Snapshot{input_->state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

// With keepingState the model keeps what it has heard since the snapshot, while pending audio,
// mean and warm-up go back.
void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
    std::lock_guard guard(lock_);
    if (!keepingState) input_->setState(std::move(snapshot.state));
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
    std::lock_guard guard(lock_);
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    warnedNonFinite_ = false;
    // Starting the mask over makes the next chunks warm-up again, which fits the zeroed model
    // state.
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    input_->resetState();
}

// Counts mel chunks only; audio still waiting in audioQueue_ is left out until it is processed.
int64_t LSEENDFeatureProvider::readyChunks() {
    std::lock_guard guard(lock_);
    return melQueue_.readyChunks();
}

StreamingChunkQueue LSEENDFeatureProvider::melQueue() {
    std::lock_guard guard(lock_);
    return melQueue_;
}

StreamingChunkQueue LSEENDFeatureProvider::audioQueue() {
    std::lock_guard guard(lock_);
    return audioQueue_;
}

std::vector<float> LSEENDFeatureProvider::cmnMean() {
    std::lock_guard guard(lock_);
    return cmnMean_;
}

}  // namespace vocalith

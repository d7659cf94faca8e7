/*
 * Scores a recording frame by frame for silence and turns the scores into speech segments. Both
 * detect overloads take the mutex and meet in detectLocked, which walks the samples in overlapping
 * chunks, runs the preprocessor and the scorer on each, joins the frames and hands the whole row
 * to decide. The joining and the decision are static and touch no models. The mutex covers the
 * models and the pooled buffers, which the private steps use without locking themselves.
 */
#include "Vocalith/VAD/FsmnVadManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/ModelBuffers/ZeroCopyFeatureProvider.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace vocalith {
namespace {

// A frame counts as speech when its silence probability is at most this.
constexpr float kSpeechSilenceLimit = 0.2f;
constexpr int kWindow = 20;
constexpr int kStartCount = 15;
constexpr int kStayCount = 16;
// The window fills some frames after speech begins, so a start is moved back 35 frames, or 350 ms.
constexpr int64_t kStartBackdate = 35;
// An end needs 80 uncounted frames in a row, 800 ms, and is then placed 70 frames before the frame
// that decided it.
constexpr int kEndRun = 80;
constexpr int64_t kEndBackdate = 70;
constexpr int64_t kMaxSegmentFrames = 6000;
constexpr int64_t kOverlapFrames = 2;

// Only float32 values laid out without gaps may be copied as one block; other layouts are read
// element by element.
bool isDenseFloat(const coreml::MLMultiArray& array) {
    return array.dataType() == coreml::MLMultiArrayDataType::float32 &&
           array.strides() == coreml::MLMultiArray::denseStrides(array.shape());
}

// Frame 79 becomes 790; the product is capped at INT32_MAX so that the cast to int cannot
// overflow.
int ms(int64_t frame) { return static_cast<int>(std::min<int64_t>(10 * frame, INT32_MAX)); }

}  // namespace

FsmnVadManager::FsmnVadManager(FsmnVadModels models) : models_(std::move(models)) {}

FsmnVadManager FsmnVadManager::load(const DownloadProgressHandler& progressHandler) {
    return FsmnVadManager(FsmnVadModels::load(FsmnVadModels::download(false, progressHandler)));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    return detectLocked(audio);
}

// Locks before converting, so file decoding is serialised too. It must call detectLocked, since
// the other detect would lock the same non-recursive mutex again.
std::vector<FsmnVadSegment> FsmnVadManager::detect(const std::filesystem::path& audioURL) {
    std::lock_guard lock(mutex_);
    const AudioConverter converter(static_cast<double>(sampleRate));
    const auto samples = converter.resampleAudioFile(audioURL);
    return detectLocked(samples);
}

std::vector<FsmnVadSegment> FsmnVadManager::detectLocked(std::span<const float> audio) {
    const auto silence = concatenateChunks(static_cast<int64_t>(audio.size()), [&](int64_t start, int64_t end) {
        return chunkSilence(audio.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    });
    return decide(silence);
}

std::vector<float> FsmnVadManager::concatenateChunks(int64_t sampleCount, const ChunkScorer& score) {
    std::vector<float> frames;
    if (sampleCount < 1) return frames;
    int64_t start = 0;
    while (true) {
        const int64_t end = std::min(start + chunkSamples, sampleCount);
        const auto chunk = score(start, end);
        const size_t skip = start == 0 ? 0 : static_cast<size_t>(kOverlapFrames);
        // A later chunk with no more than the two repeated frames adds nothing new, and an empty
        // first chunk ends the walk with no frames.
        if (chunk.size() <= skip) break;
        frames.insert(frames.end(), chunk.begin() + static_cast<std::ptrdiff_t>(skip), chunk.end());
        if (end >= sampleCount) break;
        // Steps back two frames from what is collected. If the first chunk gave 3050 frames, the
        // next starts at 3048 * 160 = 487,680, and its first two frames, 3048 and 3049, are
        // skipped as already held.
        const int64_t next = (static_cast<int64_t>(frames.size()) - kOverlapFrames) * frameSamples;
        // A scorer with fewer frames than its chunk holds would walk back or in place forever.
        if (next <= start)
            throw ASRError::processingFailed(
                "FSMN-VAD chunk at sample " + std::to_string(start) + " gave " + std::to_string(chunk.size()) +
                " frames (" + std::to_string(frames.size()) + " collected); the next chunk would not advance");
        start = next;
        // Frames beyond the signal's end would otherwise lead to an empty or reversed range.
        if (start >= sampleCount) break;
    }
    return frames;
}

// Pads the features of one chunk to a fixed frame count, scores them and returns the real frames
// only. The caller must hold the mutex.
std::vector<float> FsmnVadManager::chunkSilence(std::span<const float> samples) {
    using coreml::MLMultiArrayDataType;
    const auto count = static_cast<int64_t>(samples.size());
    auto waveform = memoryOptimizer_.getPooledBuffer("fsmn_waveform", {1, count}, MLMultiArrayDataType::float32);
    auto* wave = static_cast<float*>(waveform->dataPointer());
    // A sample of 0.5 is passed on as 16384.
    for (int64_t i = 0; i < count; ++i) wave[i] = samples[static_cast<size_t>(i)] * 32768.0f;

    const auto prepared = models_.preprocessor->prediction(
        ZeroCopyFeatureProvider({{"waveform", coreml::MLFeatureValue::featureValueWithMultiArray(waveform)}}));
    const auto featuresValue = prepared->featureValue("features");
    if (!featuresValue || !featuresValue->multiArrayValue())
        throw ASRError::processingFailed("FSMN-VAD preprocessor produced no `features`");
    const auto& features = *featuresValue->multiArrayValue();
    if (features.shape().size() < 2)
        throw ASRError::processingFailed("FSMN-VAD preprocessor produced features of rank " +
                                         std::to_string(features.shape().size()));
    const int64_t frames = features.shape()[1];
    if (frames == 0) return {};
    // Must come before the bucket search, whose result is dereferenced and would be end() for a
    // larger count.
    if (frames > frameBuckets.back())
        throw ASRError::processingFailed("FSMN-VAD preprocessor produced " + std::to_string(frames) +
                                         " frames; the scorer takes at most " + std::to_string(frameBuckets.back()));

    // The smallest bucket that fits: 600 frames take 1024.
    const int64_t bucket =
        *std::find_if(frameBuckets.begin(), frameBuckets.end(), [&](int64_t b) { return b >= frames; });
    auto feats =
        memoryOptimizer_.getPooledBuffer("fsmn_feats", {1, bucket, featureWidth}, MLMultiArrayDataType::float32);
    auto* destination = static_cast<float*>(feats->dataPointer());
    // The copy below fills the real frames only, so the padding behind them has to be cleared
    // here.
    std::memset(destination, 0, feats->storageByteCount());
    // Bounded by what the array really holds, so a narrower feature width is not read past its
    // end.
    const int64_t values = std::min(frames * featureWidth, features.count());
    if (isDenseFloat(features))
        std::memcpy(destination, features.dataPointer(), static_cast<size_t>(values) * sizeof(float));
    else
        for (int64_t i = 0; i < values; ++i) destination[i] = static_cast<float>(features.valueAt(i));

    const auto scored = models_.scorer->prediction(
        ZeroCopyFeatureProvider({{"feats", coreml::MLFeatureValue::featureValueWithMultiArray(feats)}}));
    const auto scoresValue = scored->featureValue("scores");
    if (!scoresValue || !scoresValue->multiArrayValue())
        throw ASRError::processingFailed("FSMN-VAD scorer produced no `scores`");
    const auto& scores = *scoresValue->multiArrayValue();
    // Fewer rows than frames, or no class column, would be read past.
    if (scores.shape().size() != 3 || scores.shape()[0] < 1 || scores.shape()[1] < frames || scores.shape()[2] < 1)
        throw ASRError::processingFailed("FSMN-VAD scorer produced scores that do not cover " + std::to_string(frames) +
                                         " frames");
    std::vector<float> silence(static_cast<size_t>(frames));
    for (int64_t j = 0; j < frames; ++j) {
        // Class 0 is read as the silence probability; the padded rows after the last real frame
        // are ignored.
        const std::array<int64_t, 3> index = {0, j, 0};
        silence[static_cast<size_t>(j)] = static_cast<float>(scores.valueAt(index));
    }
    return silence;
}

// Keeps a running count of speech frames among the last 20 and opens or closes segments on it.
// With speech in frames 100 to 199 only, the count reaches 15 at frame 114 and the start is 114 -
// 35 = 79. The count falls to 15 at frame 204, the 80th uncounted frame is 283 and the end is 283
// - 70 = 213, giving 790 to 2130 ms.
std::vector<FsmnVadSegment> FsmnVadManager::decide(std::span<const float> silence) {
    std::vector<FsmnVadSegment> segments;
    std::array<bool, kWindow> ring{};
    int windowSum = 0;
    bool inSpeech = false;
    bool speechBit = false;
    int64_t start = 0;
    int run = 0;
    const auto n = static_cast<int64_t>(silence.size());
    for (int64_t i = 0; i < n; ++i) {
        const bool speech = silence[static_cast<size_t>(i)] <= kSpeechSilenceLimit;
        bool& slot = ring[static_cast<size_t>(i % kWindow)];
        // The slot still holds the frame from 20 steps earlier, so it must be subtracted before it
        // is overwritten.
        windowSum += int(speech) - int(slot);
        slot = speech;

        if (!inSpeech) {
            if (windowSum < kStartCount) continue;
            inSpeech = true;
            start = std::max<int64_t>(i - kStartBackdate, 0);
            run = 0;
            speechBit = true;
        } else {
            // After a counted frame 16 are needed, after an uncounted one 15 suffice. A steady
            // count of 15 thus resets the run on every second frame and keeps the segment open.
            const bool counted = windowSum >= (speechBit ? kStayCount : kStartCount);
            if (counted) {
                run = 0;
                speechBit = true;
            } else if (++run >= kEndRun) {
                // At least 80 frames have passed since opening, so the end lies 10 or more frames
                // after the opening frame and never before the start.
                segments.push_back({ms(start), ms(i - kEndBackdate)});
                inSpeech = false;
                continue;
            } else {
                speechBit = false;
            }
        }
        // Limits a segment to 6000 frames, one minute: a start at frame 0 closes at 60,000 ms.
        if (i - start >= kMaxSegmentFrames) {
            segments.push_back({ms(start), ms(i)});
            inSpeech = false;
        }
    }
    // Speech still open when the scores run out ends at the frame count, with no backdating.
    if (inSpeech) segments.push_back({ms(start), ms(n)});
    return segments;
}

}  // namespace vocalith

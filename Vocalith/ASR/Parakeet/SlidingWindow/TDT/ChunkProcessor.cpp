// The long-audio request: plan, decode the windows on a pool of engines (each window from a fresh
// decoder state), join them in window order, repair seam gaps and build the result.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChildTasks.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

namespace vocalith {
namespace {

constexpr int64_t kFrame = 1280;
// Windows are padded to this length for the model. 240000 / 1280 is 187.5, so a full window counts
// as 188 frames.
constexpr int64_t kMaxModelSamples = 240000;

}  // namespace

// The given engine is the first worker, so count - 1 clones are made. It is all or nothing: a
// count below 1 or a single failed clone gives an empty pool, which process replaces with the
// engine alone.
ChunkProcessor::Workers ChunkProcessor::makeWorkerPool(AsrManager& engine, int count) const {
    if (count < 1) return {};
    Workers pool{engine.shared_from_this()};
    for (int i = 1; i < count; ++i) {
        auto clone = engine.makeWorkerClone();
        if (!clone) return {};
        pool.push_back(std::move(clone));
    }
    logger.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.size()));
    return pool;
}

// Decodes one window into parallel lists. chunkStart must be the position of the first sample
// given, lead-in audio included, because frames are counted from there; process therefore passes
// its read start and not the window's own start.
ChunkProcessor::ChunkTokens ChunkProcessor::transcribeChunk(const std::vector<float>& samples, int64_t contextSamples,
                                                            int64_t chunkStart, bool isLastChunk, AsrManager& engine,
                                                            TdtDecoderState& decoderState, int64_t maxModelSamples,
                                                            std::optional<Language> language,
                                                            std::optional<int64_t> emitTokensAfterFrame,
                                                            std::optional<int64_t> initialTimeIndexOverride,
                                                            std::stop_token stop) {
    const int64_t n = int64_t(samples.size());
    if (n == 0) return {};
    // Checked before the resize below, which would cut off the surplus samples without an error.
    if (n > maxModelSamples)
        throw ASRError::processingFailed("A window of " + std::to_string(n) + " samples exceeds the model's " +
                                         std::to_string(maxModelSamples));
    // The buffer is zero-filled to full length, while n and the frame count carry the real extent:
    // 20000 samples give 16 frames, the last one partial.
    std::vector<float> padded = samples;
    padded.resize(size_t(maxModelSamples), 0.0f);
    // Frames count from the first sample given, context included, so the decoder reaches the
    // window's last own frame and timestamps are not shifted by the context.
    const int64_t frames = (n + kFrame - 1) / kFrame;
    // Sample positions become frame positions here, so a chunkStart of 128000 is passed as frame
    // 100; a negative context counts as none.
    auto [hypothesis, encoderLength] = engine.executeMLInferenceWithTimings(
        padded, n, frames, decoderState, std::max<int64_t>(contextSamples, 0) / kFrame, isLastChunk,
        chunkStart / kFrame, language, emitTokensAfterFrame, initialTimeIndexOverride, stop);
    if (hypothesis.tokenIds.empty() || encoderLength == 0) return {};
    return {hypothesis.tokenIds, hypothesis.timestamps, hypothesis.confidences, hypothesis.tokenDurations};
}

// Zips the parallel lists into one record per token. Timestamps and confidences must match the
// token count or the request fails, whereas durations are optional: on any other length every
// record gets duration 0.
ChunkProcessor::Tokens ChunkProcessor::tokenRecords(const ChunkTokens& lists) {
    const size_t n = lists.tokens.size();
    if (lists.timestamps.size() != n || lists.confidences.size() != n)
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    const bool durations = lists.durations.size() == n;
    Tokens out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.push_back({lists.tokens[i], lists.timestamps[i], lists.confidences[i], durations ? lists.durations[i] : 0});
    return out;
}

// Fits the threshold to the recording's level: it sorts the RMS of the non-silent frames, takes
// the value three quarters of the way up and returns 0.3 of it, kept within 0.0005 to 0.008. With
// 100 such frames that is index 75; a value of 0.02 there gives 0.006, and 0.1 is capped at 0.008.
float ChunkProcessor::adaptiveSpeechRmsThreshold() const {
    std::vector<float> values;
    constexpr int64_t kBlockFrames = 256;
    // Reads at most 256 frames, or 327680 samples, per call instead of requesting the whole
    // recording. A trailing piece shorter than one frame is not measured.
    for (int64_t begin = 0; begin + kFrame <= totalSamples; begin += kBlockFrames * kFrame) {
        const int64_t frames = std::min(kBlockFrames, (totalSamples - begin) / kFrame);
        const std::vector<float> block = read(begin, frames * kFrame);
        for (int64_t f = 0; f < frames; ++f) {
            float sum = 0;
            for (int64_t i = 0; i < kFrame; ++i) {
                const float s = block[size_t(f * kFrame + i)];
                sum += s * s;
            }
            // Frames of pure zeros are left out so that muted stretches do not drag the percentile
            // down.
            if (sum > 0) values.push_back(std::sqrt(sum / float(kFrame)));
        }
    }
    // Nothing was measurable: the audio is shorter than one frame or entirely zero, so the upper
    // bound is used.
    if (values.empty()) return 0.008f;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(float(values.size()) * 0.75f));
    return std::min(std::max(values[at] * 0.3f, 0.0005f), 0.008f);
}

// Splits the records back into the parallel lists the engine takes. Ids and durations are clamped
// when narrowed to int, so an oversized value saturates and does not wrap.
ASRResult ChunkProcessor::result(AsrManager& engine, const TokenVocabulary& vocabulary, const Tokens& tokens,
                                 std::chrono::steady_clock::time_point startTime,
                                 std::chrono::steady_clock::time_point readyTime) const {
    std::vector<int> ids;
    std::vector<int64_t> timestamps;
    std::vector<float> confidences;
    std::vector<int> durations;
    for (const TokenRecord& t : tokens) {
        ids.push_back(int(std::clamp<int64_t>(t.token, INT32_MIN, INT32_MAX)));
        timestamps.push_back(t.timestamp);
        confidences.push_back(t.confidence);
        durations.push_back(int(std::clamp<int64_t>(t.duration, INT32_MIN, INT32_MAX)));
    }
    // The caller samples readyTime before this call, so the time spent building the result is not
    // counted.
    const double seconds = std::chrono::duration<double>(readyTime - startTime).count();
    return engine.processTranscriptionResult(vocabulary, ids, timestamps, confidences, durations, totalSamples,
                                             seconds);
}

// Unless the dual-decode path takes over, only the window decodes run on child threads. Reading
// audio, progress calls, window reports and merging stay on the calling thread, so the handler is
// not entered concurrently by this request.
ASRResult ChunkProcessor::process(AsrManager& engine, std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler, std::optional<Language> language,
                                  std::stop_token stop) const {
    // The whole request merges and renders with the vocabulary installed when it began.
    const std::shared_ptr<const TokenVocabulary> shared = engine.vocabulary();
    const int count = engine.parallelChunkConcurrency() >= 2 ? engine.parallelChunkConcurrency() : 1;
    Workers workers = makeWorkerPool(engine, count);
    if (workers.empty()) workers = {engine.shared_from_this()};

    const std::optional<AsrModelVersion> version = engine.modelVersion();
    // An unknown version also gets two layers.
    const int layers = version == AsrModelVersion::tdtCtc110m ? 1 : 2;
    const bool mcc = engine.melChunkContext();
    const bool v3 = version && isV3Family(*version);
    // This path takes over the whole request, reusing the workers already built.
    if (engine.dualDecodeArbitration() && !mcc && v3)
        return processWithDualDecodeArbitration(engine, workers, layers, kMaxModelSamples, version, startTime,
                                                progressHandler, language, stop);

    const Layout layout = chunkLayout(mcc, version);
    const int64_t ladder = int64_t(engine.encoderLadder().size());
    // Starts are aligned to silence for the v3 family without mel context and for any layout with
    // a warm-up prefix; the rest use a fixed stride.
    const std::vector<ChunkStartDecision> starts =
        (v3 && !mcc) || layout.warmupPrefixSamples >= 1
            ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples, layout.warmupPrefixSamples >= 1,
                                        ladder > 0)
            : regularChunkStarts(layout.strideSamples);
    // For these versions planning gets the detected end of speech; for others it is simply the end
    // of the audio.
    const bool endAligned = v3 || version == AsrModelVersion::tdtJa;
    const int64_t speechEnd = endAligned ? speechEndSamples() : totalSamples;
    const std::vector<PlannedWindow> windows =
        planWindows(starts, layout.chunkSamples, layout.strideSamples, layout.warmupPrefixSamples,
                    layout.melContextSamples, totalSamples, speechEnd, endAligned, ladder > 0);
    std::vector<std::optional<Tokens>> results(windows.size());
    std::vector<WindowFrames> frames;
    // frames and results are both looked up by window.index, so that index must equal the window's
    // position in the plan.
    for (const PlannedWindow& w : windows) frames.push_back(WindowFrames::of(w));

    {
        std::vector<TaskResult> slots(windows.size());  // outlives the children that fill it
        ChildTasks children(stop);
        // Indices of idle workers. One leaves the queue when a window starts and returns when its
        // result is collected, so no engine decodes two windows at once.
        std::deque<size_t> free;
        for (size_t i = 0; i < workers.size(); ++i) free.push_back(i);
        // Waits for whichever child finishes first, so windows are reported in completion order
        // but stored by index. next() has already joined the child, so its slot can be read
        // without a lock; a child's error is rethrown from here and ends the request.
        const auto collectNextResult = [&] {
            const std::optional<size_t> id = children.next();
            if (!id) return;
            TaskResult& done = slots[*id];
            results[size_t(done.index)] = std::move(done.tokens);
            free.push_back(size_t(done.workerIndex));
            std::vector<int> ids;
            for (const TokenRecord& t : *results[size_t(done.index)])
                ids.push_back(int(std::clamp<int64_t>(t.token, INT32_MIN, INT32_MAX)));
            const WindowFrames& f = frames[size_t(done.index)];
            engine.reportWindow(int(done.index), int(windows.size()), f.decodeStart, f.end, ids);
        };
        for (const PlannedWindow& window : windows) {
            platform::checkCancellation(stop);
            // Warm-up and context cover the same audio ahead of the window, so the longer one
            // decides and they are not added: a start of 256000 with a lead of 1280 reads from
            // 254720.
            const int64_t lead = std::max(window.warmupSamples, window.contextSamples);
            const int64_t readStart = window.start - lead;
            auto samples = std::make_shared<std::vector<float>>(read(readStart, window.audioEnd - readStart));
            if (free.empty()) collectNextResult();
            const size_t wi = free.front();
            free.pop_front();
            std::shared_ptr<AsrManager> worker = workers[wi];
            const size_t index = size_t(window.index);
            // Per-window values are captured by copy because the loop moves on while the child
            // runs; the shared pointers keep the audio and the engine alive. What is captured by
            // reference must outlive children.
            children.start(index, [&, window, samples, worker, wi, index, readStart](std::stop_token token) {
                TdtDecoderState state = TdtDecoderState::make(layers);
                std::optional<int64_t> emitAfter, override;
                // With warm-up, the window's own first frame is passed as the emission limit and
                // the initial time index is 0; a start of 256000 gives frame 200. Otherwise both
                // stay unset.
                if (window.warmupSamples >= 1) {
                    emitAfter = window.start / kFrame;
                    override = 0;
                }
                const ChunkTokens lists =
                    transcribeChunk(*samples, window.contextSamples, readStart, window.isLastChunk, *worker, state,
                                    kMaxModelSamples, language, emitAfter, override, token);
                // Each child writes only its own slot, so the writes need no lock.
                slots[index] = TaskResult{window.index, tokenRecords(lists), int64_t(wi)};
            });
            // Progress follows windows handed out, not finished: a chunkEnd of 480000 in 960000
            // samples reports 0.5 while that window may still be decoding. The last window reports
            // nothing.
            if (progressHandler && !window.isLastChunk)
                progressHandler(std::min(std::max(double(window.chunkEnd) / double(totalSamples), 0.0), 1.0));
            // Once every worker is busy, one result is collected before the next window is read.
            // With a single worker the windows therefore run strictly one after another.
            if (free.empty() && children.running() > 0) collectNextResult();
        }
        while (children.running() > 0) {
            // An exception here leaves the block, and destroying children stops and joins the
            // decodes still running.
            platform::checkCancellation(stop);
            collectNextResult();
        }
    }

    std::vector<Tokens> chunkResults;
    std::vector<WindowFrames> chunkFrames;
    for (size_t i = 0; i < results.size(); ++i)
        if (results[i]) {
            // Tokens and frames are kept in step, so that entry k of both lists describes the same
            // window when seams are built.
            chunkResults.push_back(std::move(*results[i]));
            chunkFrames.push_back(frames[i]);
        }
    if (chunkResults.empty()) return result(engine, *shared, {}, startTime, std::chrono::steady_clock::now());
    Tokens tokens;
    // A single window has no seam, so merging, duplicate removal and gap repair are skipped.
    if (chunkResults.size() == 1) {
        tokens = enforceMonotonicTimestamps(std::move(chunkResults[0]));
    } else {
        const Vocabulary& vocabulary = shared->pieces;
        const std::optional<std::set<int64_t>> safe =
            version == AsrModelVersion::tdtJa ? std::nullopt : shared->spliceSafeTokenIds;
        const auto& variants = shared->caseVariantCanonicalIds;
        Tokens merged = chunkResults[0];
        // Folds from the left: three windows merge as (0 + 1) + 2. The seam describes just the two
        // windows that meet, although merged already holds all earlier ones.
        for (size_t k = 1; k < chunkResults.size(); ++k) {
            std::optional<SeamWindows> seam;
            if (engine.seamTimingRealignment()) seam = SeamWindows{chunkFrames[k - 1], chunkFrames[k]};
            merged = mergeChunks(merged, chunkResults[k], safe, variants, seam);
        }
        tokens = collapseSeamWordDuplicates(enforceMonotonicTimestamps(std::move(merged)), vocabulary);
        // A gap needs a token on either side, hence at least two. All children have been joined by
        // now, so the workers are idle and can be used again.
        if (tokens.size() > 1 && engine.seamGapRepair())
            tokens = repairSeamGaps(tokens, workers, layers, kMaxModelSamples, engine.encoderLadderSeconds(),
                                    engine.seamGapRepairMinGapSeconds(), adaptiveSpeechRmsThreshold(), safe, vocabulary,
                                    language, stop);
    }
    // The measured time includes merging and gap repair.
    return result(engine, *shared, tokens, startTime, std::chrono::steady_clock::now());
}

}  // namespace vocalith

/*
 * Plays back scripted decoding results in place of a real model, so sliding-window tests can fix
 * what each window hears and inspect what the recogniser asked for. Each transcribeChunk call logs
 * its arguments, takes the script entry with its own index, may block until the test releases it,
 * then fails or returns tokens. One mutex guards the call log and the hold flags, and one
 * condition variable serves both the held call and the waiting test. The remaining helpers build
 * audio whose values reveal their position, feed it in steps and collect updates.
 */
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowTestSupport.hpp"

#include "platform/concurrency/Cancellation.hpp"
#include "tools/harness/PlanarBuffer.hpp"

#include <stdexcept>

namespace slidingwindowtest {

namespace {

std::shared_ptr<vocalith::AsrManager> vocabularyEngine() {
    auto engine = vocalith::AsrManager::make();
    engine->setVocabulary({{a, "\u2581a"},
                           {b, "\u2581b"},
                           {c, "\u2581c"},
                           {the, "\u2581the"},
                           {transcri, "\u2581transcri"},
                           {ption, "ption"},
                           {of, "\u2581of"},
                           {meeting, "\u2581meeting"},
                           {x, "\u2581x"},
                           {period, "."}});
    return engine;
}

}  // namespace

ScriptedEngine::ScriptedEngine(std::vector<ScriptedWindow> script)
    : AsrManagerSlidingWindowEngine(vocabularyEngine()), script_(std::move(script)) {}

ScriptedEngine::ScriptedEngine(std::vector<ScriptedWindow> script, std::unordered_map<int, std::string> pieces)
    : AsrManagerSlidingWindowEngine(vocalith::AsrManager::make()), script_(std::move(script)) {
    // The base class already holds the manager by now, so the custom pieces are set through it.
    asrManager()->setVocabulary(std::move(pieces));
}

vocalith::AsrManager::ChunkResult ScriptedEngine::transcribeChunk(
    const std::vector<float>& samples, vocalith::TdtDecoderState& decoderState, const std::vector<int>& previousTokens,
    const std::vector<int64_t>& previousTokenTimestamps, int64_t globalFrameOffset, bool isLastChunk,
    std::optional<vocalith::Language>, int64_t stableTokenFloor, std::stop_token stop) {
    size_t index = 0;
    ScriptedWindow window;
    {
        std::unique_lock guard(lock_);
        index = calls_.size();
        // An empty window records -1 for both ends, a value countingBuffer does not produce from a
        // non-negative start.
        calls_.push_back({samples.empty() ? -1 : static_cast<int64_t>(samples.front()),
                          samples.empty() ? -1 : static_cast<int64_t>(samples.back()),
                          static_cast<int64_t>(samples.size()), globalFrameOffset, isLastChunk, previousTokens,
                          previousTokenTimestamps, stableTokenFloor, decoderState.lastToken});
        // Calls beyond the end of the script keep the default window and so return no tokens.
        if (index < script_.size()) window = script_[index];
        if (holdIndex_ == index) {
            held_ = true;
            changed_.notify_all();
            // Waiting gives up the mutex, so release() and calls() can run meanwhile. It ends on
            // release or on a stop request; a stop without a release becomes a cancellation error,
            // as in a cancelled decode.
            changed_.wait(guard, stop, [&] { return released_; });
            if (!released_) throw platform::CancellationError();
        }
    }
    // Runs after the mutex is dropped, so the callback may itself use calls() or release() without
    // deadlock.
    if (onCall) onCall(index);
    if (window.fails) {
        decoderState.lastToken = 777;  // what a half-run decoder leaves behind
        throw std::runtime_error("scripted failure");
    }
    vocalith::AsrManager::ChunkResult result;
    result.tokens = window.tokens;
    result.timestamps = window.frames;
    // Frames left out of the script are spaced two apart: three tokens get 2, 4 and 6.
    if (result.timestamps.empty())
        for (size_t i = 0; i < window.tokens.size(); ++i) result.timestamps.push_back(2 * static_cast<int64_t>(i) + 2);
    result.confidences = window.confidences;
    if (result.confidences.empty()) result.confidences.assign(window.tokens.size(), 0.9f);
    result.droppedPreviousTokens = window.dropped;
    // A window without tokens leaves the decoder state as it was handed in.
    if (!window.tokens.empty()) decoderState.lastToken = static_cast<int>(window.tokens.back());
    return result;
}

std::vector<Call> ScriptedEngine::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

void ScriptedEngine::holdCall(size_t index) {
    std::lock_guard guard(lock_);
    holdIndex_ = index;
}

void ScriptedEngine::waitUntilHeld() {
    std::unique_lock guard(lock_);
    // The predicate covers a call that was held before this wait began. There is no timeout, so
    // the held index must really be reached.
    changed_.wait(guard, [&] { return held_; });
}

void ScriptedEngine::release() {
    {
        std::lock_guard guard(lock_);
        // Set under the mutex so a waiter cannot miss it between its check and its sleep. It is
        // never reset, so a later hold on the same engine passes straight through.
        released_ = true;
    }
    changed_.notify_all();
}

std::unique_ptr<platform::PcmBuffer> countingBuffer(int64_t first, int64_t count) {
    std::vector<float> samples(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) samples[static_cast<size_t>(i)] = static_cast<float>(first + i);
    return harness::planarBuffer(16000, {samples});
}

void feedCounting(vocalith::SlidingWindowAsrManager& manager, int64_t total, int64_t step) {
    // The last buffer may be short: a total of 40000 with step 16000 gives 16000, 16000 and 8000
    // samples. The step must be positive or the loop does not advance.
    for (int64_t first = 0; first < total; first += step)
        manager.streamAudio(*countingBuffer(first, std::min(step, total - first)));
}

vocalith::SlidingWindowAsrConfig smallConfig(double minContext, double threshold) {
    vocalith::SlidingWindowAsrConfig config;
    config.chunkSeconds = 1.0;
    config.leftContextSeconds = 0.5;
    config.rightContextSeconds = 0.5;
    config.minContextForConfirmation = minContext;
    config.confirmationThreshold = threshold;
    return config;
}

// Returns once next() yields nothing, so call it after the manager has finished, or the stream has
// otherwise ended.
std::vector<vocalith::SlidingWindowTranscriptionUpdate> drain(vocalith::SlidingWindowAsrManager::UpdateStream& stream) {
    std::vector<vocalith::SlidingWindowTranscriptionUpdate> updates;
    while (auto update = stream.next()) updates.push_back(std::move(*update));
    return updates;
}

}  // namespace slidingwindowtest

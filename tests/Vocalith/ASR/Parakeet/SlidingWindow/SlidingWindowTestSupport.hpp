#pragma once
// A scripted engine for the sliding-window recogniser: each decoding call takes the next scripted
// window (tokens, frames, confidences, D, or an error) and records what it was asked; a call can
// be held until the test releases it. Text operations are the real engine's over a small vocabulary.
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowEngine.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace slidingwindowtest {

// Pieces of the test vocabulary, by id.
enum Piece : int { a, b, c, the, transcri, ption, of, meeting, x, period };

struct ScriptedWindow {
    ScriptedWindow() = default;
    ScriptedWindow(std::vector<int64_t> tokens, std::vector<int64_t> frames = {}, std::vector<float> confidences = {},
                   int64_t dropped = 0)
        : tokens(std::move(tokens)), frames(std::move(frames)), confidences(std::move(confidences)), dropped(dropped) {}
    static ScriptedWindow failure() {
        ScriptedWindow window;
        window.fails = true;
        return window;
    }

    std::vector<int64_t> tokens;
    std::vector<int64_t> frames;     // window-relative; default: 2, 4, 6, …
    std::vector<float> confidences;  // default: 0.9 each
    int64_t dropped = 0;
    bool fails = false;
};

struct Call {
    int64_t firstSample;  // the window's first and last sample (the test audio counts its samples)
    int64_t lastSample;
    int64_t length;
    int64_t globalFrameOffset;
    bool isLastChunk;
    std::vector<int> previousTokens;
    std::vector<int64_t> previousTimestamps;
    int64_t stableTokenFloor;
    std::optional<int> lastTokenOnEntry;  // decoder state as handed in
};

class ScriptedEngine : public vocalith::AsrManagerSlidingWindowEngine {
public:
    explicit ScriptedEngine(std::vector<ScriptedWindow> script);
    // Pieces by id instead of the test vocabulary.
    ScriptedEngine(std::vector<ScriptedWindow> script, std::unordered_map<int, std::string> pieces);

    vocalith::AsrManager::ChunkResult transcribeChunk(const std::vector<float>& samples,
                                                      vocalith::TdtDecoderState& decoderState,
                                                      const std::vector<int>& previousTokens,
                                                      const std::vector<int64_t>& previousTokenTimestamps,
                                                      int64_t globalFrameOffset, bool isLastChunk,
                                                      std::optional<vocalith::Language> language,
                                                      int64_t stableTokenFloor, std::stop_token stop) override;

    std::vector<Call> calls() const;
    // Holds call `index` (0-based) until release(); waitUntilHeld() returns once it is held.
    void holdCall(size_t index);
    void waitUntilHeld();
    void release();
    // Runs at the start of every call, outside the recogniser's lock.
    std::function<void(size_t index)> onCall;

private:
    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    std::vector<ScriptedWindow> script_;
    std::vector<Call> calls_;
    std::optional<size_t> holdIndex_;
    bool held_ = false;
    bool released_ = false;
};

// Audio whose sample i has the value i (exact in float below 2^24), so that a window tells where it starts.
std::unique_ptr<platform::PcmBuffer> countingBuffer(int64_t first, int64_t count);
// Feeds [0, total) in buffers of `step` samples.
void feedCounting(vocalith::SlidingWindowAsrManager& manager, int64_t total, int64_t step = 16000);

// 1 s centres with 0.5 s of context on each side (C 16000, L = R 8000).
vocalith::SlidingWindowAsrConfig smallConfig(double minContext = 0, double threshold = 0.85);

// Every update until the stream ends.
std::vector<vocalith::SlidingWindowTranscriptionUpdate> drain(vocalith::SlidingWindowAsrManager::UpdateStream& stream);

}  // namespace slidingwindowtest

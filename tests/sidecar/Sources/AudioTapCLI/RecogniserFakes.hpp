/*
 * Lets a test script a recogniser's results and failures through public fields, run the code under
 * test, then read counters and call lists off the same object. A borrowed wrapper holds a
 * reference to a scripted recogniser, so an owner can destroy the wrapper while the script and its
 * records live on. One fake gathers decoded tokens in a list that a successful finish or a reset
 * empties. The other passes updates through a locked queue: streamAudio pushes, a consumer takes,
 * and finish waits for the queue to run empty, so something must be reading the stream. That queue
 * is the one part guarded by a mutex.
 */
#pragma once
// Scripted stand-ins of the two recognisers' stream operations: what each call yields, which calls
// fail, and a record of how they were called.
#include "sidecar/Sources/AudioTapCLI/Recognisers.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sidecartest {

inline vocalith::TokenTiming timing(std::string token, double start, double end) {
    vocalith::TokenTiming t;
    t.token = std::move(token);
    t.startTime = start;
    t.endTime = end;
    return t;
}

// Calls are numbered by the length of processedFrames, which neither reset nor finish clears, so
// the numbers in the script run on over the object's whole life.
class ScriptedNemotron final : public tandu::NemotronStreamingRecogniser {
public:
    // Tokens decoded by the Nth process call (from 1); calls not listed decode nothing.
    std::map<int, std::vector<vocalith::TokenTiming>> decodedByCall;
    std::set<int> failingCalls;  // process calls that raise
    std::vector<vocalith::TokenTiming> decodedAtFinish;
    bool finishFails = false;
    bool loadFails = false;
    std::int64_t chunk = 560;
    // Called with the transcript after each call that decoded tokens.
    std::function<void(const std::string&)> partialCallback;
    // Called as each process call (from 1) begins: a test holds the recogniser there, as a busy
    // machine would, or moves a clock by the time the call takes.
    std::function<void(int call, const platform::PcmBuffer& buffer)> beforeProcess;

    // What happened.
    std::vector<std::uint32_t> processedFrames;
    std::vector<double> processedRates;
    std::vector<std::size_t> timingReads;  // the `from` of each tokenTimings call
    int resets = 0;
    int finishes = 0;
    int loads = 0;

    void loadModels(const vocalith::DownloadProgressHandler&) override {
        ++loads;
        if (loadFails) throw std::runtime_error("scripted load failure");
    }
    void process(const platform::PcmBuffer& buffer, std::stop_token) override {
        const int call = static_cast<int>(processedFrames.size()) + 1;
        if (beforeProcess) beforeProcess(call, buffer);
        // Recording comes before the scripted failure so that a failed call uses up its number:
        // with failingCalls {2}, the second call throws and the next one is 3. Recorded after it,
        // call 2 would fail again on every retry.
        processedFrames.push_back(buffer.frameLength());
        processedRates.push_back(buffer.format().sampleRate);
        if (failingCalls.contains(call)) throw std::runtime_error("scripted process failure " + std::to_string(call));
        if (const auto found = decodedByCall.find(call); found != decodedByCall.end() && !found->second.empty()) {
            timings_.insert(timings_.end(), found->second.begin(), found->second.end());
            // The callback gets the text of all tokens held since the last finish or reset: if
            // call 1 decodes "a" and call 2 "b", it receives "a" and then "ab".
            if (partialCallback) partialCallback(text());
        }
    }
    std::vector<vocalith::TokenTiming> tokenTimings(std::size_t from) const override {
        // The interface makes this method const, yet the read has to be recorded; the cast is
        // valid as long as the fake itself is not declared const.
        const_cast<ScriptedNemotron*>(this)->timingReads.push_back(from);
        // Without this check a start beyond the end would form an invalid iterator range. With
        // three tokens held, 1 returns the last two and 3 returns none.
        if (from >= timings_.size()) return {};
        return {timings_.begin() + static_cast<std::ptrdiff_t>(from), timings_.end()};
    }
    std::int64_t chunkMs() const override { return chunk; }
    std::pair<std::string, std::vector<vocalith::TokenTiming>> finishWithTokenTimings() override {
        ++finishes;
        // Thrown before anything is moved, so the held tokens and decodedAtFinish are still there
        // for a later finish.
        if (finishFails) throw std::runtime_error("scripted finish failure");
        timings_.insert(timings_.end(), decodedAtFinish.begin(), decodedAtFinish.end());
        decodedAtFinish.clear();
        auto all = std::move(timings_);
        timings_.clear();
        std::string words;
        for (const auto& t : all) words += t.token;
        return {words, all};
    }
    std::string finish() override { return finishWithTokenTimings().first; }
    void reset() override {
        ++resets;
        timings_.clear();
    }
    void setPartialCallback(std::function<void(const std::string&)> callback) override {
        partialCallback = std::move(callback);
    }

private:
    std::string text() const {
        std::string words;
        for (const auto& t : timings_) words += t.token;
        return words;
    }
    std::vector<vocalith::TokenTiming> timings_;
};

// Hands the mode a recogniser that outlives it: every call goes to one the test keeps.
class BorrowedNemotron final : public tandu::NemotronStreamingRecogniser {
public:
    explicit BorrowedNemotron(ScriptedNemotron& to) : to_(to) {}
    void loadModels(const vocalith::DownloadProgressHandler& handler) override { to_.loadModels(handler); }
    void process(const platform::PcmBuffer& buffer, std::stop_token stop) override { to_.process(buffer, stop); }
    std::vector<vocalith::TokenTiming> tokenTimings(std::size_t from) const override { return to_.tokenTimings(from); }
    std::int64_t chunkMs() const override { return to_.chunkMs(); }
    std::pair<std::string, std::vector<vocalith::TokenTiming>> finishWithTokenTimings() override {
        return to_.finishWithTokenTimings();
    }
    std::string finish() override { return to_.finish(); }
    void reset() override { to_.reset(); }
    void setPartialCallback(std::function<void(const std::string&)> callback) override {
        to_.setPartialCallback(std::move(callback));
    }

private:
    ScriptedNemotron& to_;
};

// A result stream fed by the test; it ends when closed.
class ScriptedUpdateStream final : public tandu::SlidingWindowUpdateStream {
public:
    void push(tandu::SlidingWindowTranscriptionUpdate update) {
        std::lock_guard guard(lock_);
        updates_.push_back(std::move(update));
        changed_.notify_all();
    }
    // Returns once every update pushed so far has been taken.
    void waitDrained() {
        // Taken means removed from the queue; the consumer may still be working on the last
        // update. Closing the stream does not end this wait, since the condition looks at the
        // queue alone.
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return updates_.empty(); });
    }
    void close() {
        std::lock_guard guard(lock_);
        closed_ = true;
        changed_.notify_all();
    }
    std::optional<tandu::SlidingWindowTranscriptionUpdate> next(std::stop_token stop) override {
        std::unique_lock guard(lock_);
        changed_.wait(guard, stop, [&] { return closed_ || !updates_.empty(); });
        // Queued updates go out even after a close or a stop request; the stream reports its end
        // once the queue is empty.
        if (updates_.empty()) return std::nullopt;
        auto update = std::move(updates_.front());
        updates_.pop_front();
        // Wakes waitDrained, which shares this condition variable with waiting readers; that
        // sharing is also why notify_all is needed rather than notify_one.
        changed_.notify_all();
        return update;
    }

private:
    std::mutex lock_;
    std::condition_variable_any changed_;
    std::deque<tandu::SlidingWindowTranscriptionUpdate> updates_;
    bool closed_ = false;
};

// No order of calls is enforced here; a test checks the order through calls, where a step is
// entered before its scripted failure is thrown.
class ScriptedSlidingWindow final : public tandu::SlidingWindowRecogniser {
public:
    std::shared_ptr<ScriptedUpdateStream> stream = std::make_shared<ScriptedUpdateStream>();
    // Pushed into the stream when the audio arrives, then the stream is left open.
    std::vector<tandu::SlidingWindowTranscriptionUpdate> onAudio;
    std::string finalText = "final words";
    bool finishFails = false;
    bool loadFails = false, startFails = false;

    std::vector<std::string> calls;
    std::vector<std::uint32_t> streamedFrames;

    void loadModels(std::shared_ptr<tandu::SlidingWindowModels>) override {
        calls.push_back("loadModels");
        if (loadFails) throw std::runtime_error("scripted load failure");
    }
    void startStreaming(vocalith::AudioSource source) override {
        calls.push_back(source == vocalith::AudioSource::microphone ? "startStreaming(microphone)"
                                                                    : "startStreaming(system)");
        if (startFails) throw std::runtime_error("scripted start failure");
    }
    void streamAudio(const platform::PcmBuffer& buffer) override {
        calls.push_back("streamAudio");
        streamedFrames.push_back(buffer.frameLength());
        // The whole list goes in again for each buffer: two updates and three buffers make six
        // pushes.
        for (const auto& update : onAudio) stream->push(update);
    }
    std::unique_ptr<tandu::SlidingWindowUpdateStream> transcriptionUpdates() override {
        calls.push_back("transcriptionUpdates");
        // Each caller gets its own wrapper round the one shared stream, so two readers would split
        // the updates between them.
        return std::make_unique<Forwarding>(stream);
    }
    std::string finish() override {
        calls.push_back("finish");
        // Waiting comes before the failure check, so the consumer has taken the scripted updates
        // whether finish returns or throws. With no reader and a non-empty queue this blocks.
        stream->waitDrained();
        if (finishFails) throw std::runtime_error("scripted finish failure");
        return finalText;
    }
    void cancel() override {
        calls.push_back("cancel");
        stream->close();
    }

private:
    struct Forwarding final : tandu::SlidingWindowUpdateStream {
        explicit Forwarding(std::shared_ptr<ScriptedUpdateStream> to) : to(std::move(to)) {}
        std::optional<tandu::SlidingWindowTranscriptionUpdate> next(std::stop_token stop) override {
            return to->next(stop);
        }
        // Shared ownership keeps the stream alive even if the reader outlives the fake.
        std::shared_ptr<ScriptedUpdateStream> to;
    };
};

class BorrowedSlidingWindow final : public tandu::SlidingWindowRecogniser {
public:
    explicit BorrowedSlidingWindow(ScriptedSlidingWindow& to) : to_(to) {}
    void loadModels(std::shared_ptr<tandu::SlidingWindowModels> models) override { to_.loadModels(std::move(models)); }
    void startStreaming(vocalith::AudioSource source) override { to_.startStreaming(source); }
    void streamAudio(const platform::PcmBuffer& buffer) override { to_.streamAudio(buffer); }
    std::unique_ptr<tandu::SlidingWindowUpdateStream> transcriptionUpdates() override {
        return to_.transcriptionUpdates();
    }
    std::string finish() override { return to_.finish(); }
    void cancel() override { to_.cancel(); }

private:
    ScriptedSlidingWindow& to_;
};

}  // namespace sidecartest

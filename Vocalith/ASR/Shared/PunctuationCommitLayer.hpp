#pragma once
// Splits a stream of partial transcripts into committed text, which never changes again, and a
// still-changing "ghost" tail. Text is committed at a punctuation mark, after the partial text
// stayed unchanged for the debounce interval, at the end of an utterance, or on request.
//
// Confined to one mutex. The update callback is called under it (also from the timer's thread)
// and must not call back into the layer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

namespace vocalith {

struct CommitReason {
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };
    Kind kind = Kind::manualCommit;
    std::string character;  // the mark (one grapheme cluster) for punctuation, else empty

    static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }
    friend bool operator==(const CommitReason&, const CommitReason&) = default;
};

struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    std::string totalText;  // committedText immediately followed by ghostText
    std::optional<CommitReason> lastCommitReason;
    std::chrono::system_clock::time_point timestamp;
};

class PunctuationCommitLayer {
public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;
    // Sleeps for the duration or until the stop is requested (then it may return or throw).
    using Sleeper = std::function<void(std::chrono::nanoseconds, const std::stop_token&)>;

    // `punctuationMarks` holds single characters (grapheme clusters). A negative or NaN timeout
    // counts as 0, one beyond the nanosecond range as its largest value.
    PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks, bool commitOnTimeout,
                           Sleeper sleep = {});
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    CommitLayerUpdate processPartialText(const std::string& text);
    CommitLayerUpdate processEOU();
    CommitLayerUpdate manualCommit();
    void reset();
    void setUpdateCallback(UpdateCallback callback);

    std::chrono::nanoseconds debounceTimeout() const;
    // Waits until a pending timer has run its course, without cancelling it.
    void awaitPendingTimer();

private:
    struct State;
    void cancelTimer(std::jthread& retired);
    void startDebounceTimer(std::jthread& retired);
    static void commitGhostText(State& state, const CommitReason& reason);

    std::shared_ptr<State> state_;
    Sleeper sleep_;
    std::jthread debounceTask_;  // guarded by the state's mutex; declared last so it is joined first
};

}  // namespace vocalith

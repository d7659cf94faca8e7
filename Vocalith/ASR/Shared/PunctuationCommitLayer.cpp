/*
 * Keeps the transcript in a shared State that is changed and published under its mutex. Partial
 * text, end of utterance, manual commit and reset each cancel the running timer before they touch
 * the text. Only partial text without a punctuation mark starts a new timer; when its sleep ends,
 * the timer's thread commits the ghost text unless it was cancelled meanwhile. A generation
 * counter tells a current timer from an outdated one.
 */
#include "Vocalith/ASR/Shared/PunctuationCommitLayer.hpp"

#include "platform/concurrency/Cancellation.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

namespace vocalith {
namespace {

// Judges a grapheme cluster by its first scalar; an empty string does not count as whitespace.
bool isWhitespaceCharacter(const std::string& character) {
    const std::u32string scalars = platform::unicode::scalars(character);
    return !scalars.empty() && platform::unicode::isWhiteSpace(scalars.front());
}

std::chrono::nanoseconds clampedTimeout(double seconds) {
    const double ns = seconds * 1e9;
    // The negated comparison also catches NaN, for which ns > 0 is false.
    if (!(ns > 0)) return std::chrono::nanoseconds{0};
    constexpr auto largest = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
    // 2^63 is the first double beyond the range.
    if (ns >= 9223372036854775808.0) return std::chrono::nanoseconds{largest};
    // The bounds are checked first because converting a double outside the integer's range is
    // undefined behaviour. Fractions of a nanosecond are cut off.
    return std::chrono::nanoseconds{static_cast<std::chrono::nanoseconds::rep>(ns)};
}

}  // namespace

// Held by shared_ptr so that a timer thread can refer to it weakly, without reaching through the
// layer object.
struct PunctuationCommitLayer::State {
    std::mutex mutex;
    std::chrono::nanoseconds debounceTimeout{0};
    std::set<std::string> punctuationMarks;  // canonical forms
    bool commitOnTimeout = true;
    std::string committedText;
    std::string ghostText;
    std::chrono::system_clock::time_point lastUpdateTime = std::chrono::system_clock::now();
    // Raised by each cancellation. A timer remembers the value it started with and commits only
    // while that value is still current.
    uint64_t debounceGeneration = 0;
    UpdateCallback updateCallback;

    CommitLayerUpdate update(std::optional<CommitReason> reason) const {
        return {committedText, ghostText, committedText + ghostText, std::move(reason),
                std::chrono::system_clock::now()};
    }
    // The caller holds the mutex, so the callback cannot be replaced while it runs.
    void publish(const CommitLayerUpdate& u) const {
        if (updateCallback) updateCallback(u);
    }
    // Joins the parts with one space unless the committed text is empty or already ends in
    // whitespace: "Hello" and "world" give "Hello world". Callers first check that the ghost text
    // is not empty; otherwise a lone space could be added.
    void appendGhostToCommitted() {
        if (!committedText.empty() && !isWhitespaceCharacter(platform::unicode::characters(committedText).back()))
            committedText += ' ';
        committedText += ghostText;
        ghostText.clear();
    }
};

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout, Sleeper sleep)
    : state_(std::make_shared<State>()), sleep_(sleep ? std::move(sleep) : Sleeper(platform::sleepFor)) {
    state_->debounceTimeout = clampedTimeout(debounceTimeout);
    // Marks and incoming characters are both normalised to NFC, so composed and decomposed
    // spellings of a character match.
    for (const auto& mark : punctuationMarks) state_->punctuationMarks.insert(platform::unicode::nfc(mark));
    state_->commitOnTimeout = commitOnTimeout;
}

PunctuationCommitLayer::~PunctuationCommitLayer() {
    // Declared outside the locked block, so the timer is joined after the mutex is released.
    std::jthread retired;
    {
        std::lock_guard lock(state_->mutex);
        cancelTimer(retired);
    }
}

// The caller must hold the mutex. The stop request ends the sleep early, while the new generation
// rules out a commit by a timer that has already woken.
void PunctuationCommitLayer::cancelTimer(std::jthread& retired) {
    if (debounceTask_.joinable()) debounceTask_.request_stop();
    // Joined by the caller once the mutex is released: the timer may be waiting for it.
    retired = std::move(debounceTask_);
    ++state_->debounceGeneration;
}

void PunctuationCommitLayer::startDebounceTimer(std::jthread& retired) {
    cancelTimer(retired);
    // Read after cancelTimer() has raised it, so the new timer carries the current number.
    const uint64_t generation = state_->debounceGeneration;
    const auto timeout = state_->debounceTimeout;
    const bool commitOnTimeout = state_->commitOnTimeout;
    std::weak_ptr<State> weak = state_;
    // Captures copies and a weak reference, never this, and so does not prolong the State's life
    // while it sleeps.
    debounceTask_ = std::jthread([weak, timeout, commitOnTimeout, generation, sleep = sleep_](std::stop_token stop) {
        try {
            sleep(timeout, stop);
        } catch (const platform::CancellationError&) {}
        // A sleeper may return or throw when stopped; both ways arrive here. Without
        // commitOnTimeout the ghost text simply stays as it is.
        if (stop.stop_requested() || !commitOnTimeout) return;
        const auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        // Checked again under the mutex, since another call may have cancelled this timer between
        // the first check and the lock.
        if (stop.stop_requested() || state->debounceGeneration != generation) return;
        commitGhostText(*state, CommitReason::debounceTimeout());
    });
}

void PunctuationCommitLayer::commitGhostText(State& state, const CommitReason& reason) {
    // A timeout with nothing to commit publishes no update, whereas processEOU() and
    // manualCommit() publish even then.
    if (state.ghostText.empty()) return;
    state.appendGhostToCommitted();
    state.publish(state.update(reason));
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
    std::jthread retired;
    std::lock_guard lock(state_->mutex);
    cancelTimer(retired);
    state_->lastUpdateTime = std::chrono::system_clock::now();
    const auto chars = platform::unicode::characters(text);
    std::optional<std::size_t> p;
    // Searches from the end, so the last mark wins and everything before it is committed in one
    // go. The loop does not run for empty text.
    for (std::size_t i = chars.size(); i-- > 0;)
        if (state_->punctuationMarks.contains(platform::unicode::nfc(chars[i]))) {
            p = i;
            break;
        }
    if (!p) {
        // Replaces the previous ghost text rather than extending it.
        state_->ghostText = text;
        startDebounceTimer(retired);
        const auto u = state_->update(std::nullopt);
        state_->publish(u);
        return u;
    }
    // With "." as a mark, "Hi. Bob" has p = 2 and b = 4: head "Hi.", separator " ", tail "Bob".
    // Without whitespace after the mark, one space is added to keep later text apart.
    std::size_t b = *p + 1;
    while (b < chars.size() && isWhitespaceCharacter(chars[b])) ++b;
    std::string head, separator, tail;
    for (std::size_t i = 0; i <= *p; ++i) head += chars[i];
    for (std::size_t i = *p + 1; i < b; ++i) separator += chars[i];
    for (std::size_t i = b; i < chars.size(); ++i) tail += chars[i];
    // The head is appended without comparing it to the committed text, so the caller must not pass
    // again what an earlier call committed.
    state_->committedText += head + (separator.empty() ? " " : separator);
    state_->ghostText = tail;
    const auto u = state_->update(CommitReason::punctuation(chars[*p]));
    state_->publish(u);
    return u;
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() {
    // Declared before the lock and therefore destroyed after it: the old timer is joined once the
    // mutex is free. In the reverse order, a timer waiting for the mutex would block this call
    // forever.
    std::jthread retired;
    std::lock_guard lock(state_->mutex);
    cancelTimer(retired);
    state_->lastUpdateTime = std::chrono::system_clock::now();
    if (!state_->ghostText.empty()) state_->appendGhostToCommitted();
    auto u = state_->update(CommitReason::endOfUtterance());
    u.totalText = u.committedText;
    state_->publish(u);
    return u;
}

CommitLayerUpdate PunctuationCommitLayer::manualCommit() {
    std::jthread retired;
    std::lock_guard lock(state_->mutex);
    cancelTimer(retired);
    state_->lastUpdateTime = std::chrono::system_clock::now();
    if (!state_->ghostText.empty()) state_->appendGhostToCommitted();
    auto u = state_->update(CommitReason::manualCommit());
    u.totalText = u.committedText;
    state_->publish(u);
    return u;
}

void PunctuationCommitLayer::reset() {
    std::jthread retired;
    std::lock_guard lock(state_->mutex);
    cancelTimer(retired);
    state_->committedText.clear();
    state_->ghostText.clear();
    state_->lastUpdateTime = std::chrono::system_clock::now();
    // Observers receive an update with empty texts and no reason. Marks, timeout and callback
    // survive the reset.
    state_->publish(state_->update(std::nullopt));
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    // Publishing happens under the same mutex, so once this returns the previous callback is
    // neither running nor called again.
    std::lock_guard lock(state_->mutex);
    state_->updateCallback = std::move(callback);
}

std::chrono::nanoseconds PunctuationCommitLayer::debounceTimeout() const {
    std::lock_guard lock(state_->mutex);
    return state_->debounceTimeout;
}

void PunctuationCommitLayer::awaitPendingTimer() {
    std::jthread pending;
    {
        std::lock_guard lock(state_->mutex);
        // Taken out under the lock but joined outside it, because the timer needs the mutex to
        // commit. A call that cancels meanwhile cannot stop the sleep any more, yet the raised
        // generation still prevents the commit.
        pending = std::move(debounceTask_);
    }
    if (pending.joinable()) pending.join();
}

}  // namespace vocalith

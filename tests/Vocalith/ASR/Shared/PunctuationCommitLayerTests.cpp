/*
 * Drives the punctuation commit layer through its public calls and checks how it splits text into
 * a committed part and a ghost part still open to change. Each layer but the last one gets its
 * sleep from a Gate, so a debounce timer ends when the test opens the gate or the layer cancels
 * it, and no real time passes. A Recorder stands behind the update callback, because a timer's
 * commit arrives there and not as a return value. Tests that need a timer's outcome open the gate
 * first, then call awaitPendingTimer, then read the recorder.
 */
#include "Vocalith/ASR/Shared/PunctuationCommitLayer.hpp"

#include <cmath>
#include <condition_variable>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>

namespace vocalith {
namespace {

using Kind = CommitReason::Kind;

// A sleep that lasts until the test opens the gate or the timer is cancelled.
struct Gate {
    std::mutex mutex;
    // The _any variant is needed because its wait accepts a stop token.
    std::condition_variable_any opened;
    bool open = false;
    int sleeps = 0;
    // Starts at -1, which no clamped timeout can equal, so a sleep that never began can't pass for
    // one of zero length.
    std::chrono::nanoseconds lastDuration{-1};

    // The returned function holds a pointer to this gate, so the gate must outlive the layer using
    // it. The tests declare it before the layer for that reason.
    PunctuationCommitLayer::Sleeper sleeper() {
        return [this](std::chrono::nanoseconds d, const std::stop_token& stop) {
            std::unique_lock lock(mutex);
            ++sleeps;
            lastDuration = d;
            // The wait's result is dropped: the function returns the same way for an opened gate
            // and for a cancelled timer, and just the stop token tells them apart.
            opened.wait(lock, stop, [this] { return open; });
        };
    }
    // The gate stays open afterwards, so timers started later in the same test finish without
    // another release.
    void release() {
        {
            // Setting the flag under the mutex keeps the change from falling between a sleeper's
            // check and its wait, where the wake-up would be lost.
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

// Marks are strings, since a mark is compared with a whole character, which may take several
// bytes.
const std::set<std::string> marks{".", "?", "!"};

struct Recorder {
    // Guards the list while the callback and count run. The tests also read updates directly, at
    // points where no timer is pending.
    std::mutex mutex;
    std::vector<CommitLayerUpdate> updates;
    PunctuationCommitLayer::UpdateCallback callback() {
        return [this](const CommitLayerUpdate& u) {
            std::lock_guard lock(mutex);
            updates.push_back(u);
        };
    }
    int count(Kind kind) {
        std::lock_guard lock(mutex);
        int n = 0;
        // The optional is tested before its kind is read, and the resulting bool adds 0 or 1.
        for (const auto& u : updates) n += u.lastCommitReason && u.lastCommitReason->kind == kind;
        return n;
    }
};

TEST(PunctuationCommitLayer, WorkedExample) {
    Gate gate;
    PunctuationCommitLayer layer(1.5, marks, true, gate.sleeper());
    Recorder recorder;
    layer.setUpdateCallback(recorder.callback());

    // No mark yet, so the whole text is ghost and a timer of 1.5 s starts sleeping.
    auto u = layer.processPartialText("hello world");
    EXPECT_EQ(u.committedText, "");
    EXPECT_EQ(u.ghostText, "hello world");
    EXPECT_EQ(u.totalText, "hello world");
    EXPECT_FALSE(u.lastCommitReason);

    // The space after the full stop goes with the committed part, leaving "how are" as the ghost.
    // The mark also ends the first timer and starts none, which is why one sleep is counted at the
    // end.
    u = layer.processPartialText("hello world. how are");
    EXPECT_EQ(u.committedText, "hello world. ");
    EXPECT_EQ(u.ghostText, "how are");
    EXPECT_EQ(u.totalText, "hello world. how are");
    EXPECT_EQ(u.lastCommitReason, CommitReason::punctuation("."));

    // The committed text already ends with a space, so the ghost is appended as it is.
    u = layer.processEOU();
    EXPECT_EQ(u.committedText, "hello world. how are");
    EXPECT_EQ(u.ghostText, "");
    EXPECT_EQ(u.totalText, "hello world. how are");
    EXPECT_EQ(u.lastCommitReason, CommitReason::endOfUtterance());
    // Every update also reached the callback; the one timer was cancelled and never committed.
    EXPECT_EQ(recorder.updates.size(), 3u);
    EXPECT_EQ(gate.sleeps, 1);
    EXPECT_EQ(gate.lastDuration, std::chrono::milliseconds(1500));
    EXPECT_EQ(recorder.count(Kind::debounceTimeout), 0);
}

TEST(PunctuationCommitLayer, PartialTextTable) {
    // The last mark followed by whitespace or the end of the text decides the split: "a. b! c"
    // commits "a. b! " and reports "!". A mark at the very end gets a space added, so "hello."
    // becomes "hello. ".
    const struct {
        std::string text;
        std::string committed, ghost;
        std::optional<std::string> mark;
    } cases[] = {
        {"hello.", "hello. ", "", "."},
        {"a. b! c", "a. b! ", "c", "!"},
        {"one?  two", "one?  ", "two", "?"},
        {"one.\ntwo", "one.\n", "two", "."},  // a line break after the mark is the separator
        {"one.\u2003\u00a0two", "one.\u2003\u00a0", "two", "."},
        {"no mark here", "", "no mark here", std::nullopt},
        {"", "", "", std::nullopt},
        // Marks match whole characters: a full stop carrying a combining accent is another one.
        {"a.\u0301 b", "", "a.\u0301 b", std::nullopt},
        {"x. y.\u0301 z", "x. ", "y.\u0301 z", "."},
    };
    for (const auto& c : cases) {
        // The gate stays shut here. Where no mark is found, the pending timer is ended by the
        // layer's destructor.
        Gate gate;
        PunctuationCommitLayer layer(1.0, marks, true, gate.sleeper());
        const auto u = layer.processPartialText(c.text);
        EXPECT_EQ(u.committedText, c.committed) << c.text;
        EXPECT_EQ(u.ghostText, c.ghost) << c.text;
        // The total is built from the two parts, not from the input: "hello." gives a total of
        // seven characters.
        EXPECT_EQ(u.totalText, c.committed + c.ghost) << c.text;
        if (c.mark) {
            EXPECT_EQ(u.lastCommitReason, CommitReason::punctuation(*c.mark)) << c.text;
            EXPECT_EQ(gate.sleeps, 0) << c.text;  // no timer after a mark
        } else {
            EXPECT_FALSE(u.lastCommitReason) << c.text;
        }
    }
}

TEST(PunctuationCommitLayer, ATimerCommitReachesTheCallbackOnly) {
    Gate gate;
    PunctuationCommitLayer layer(0.25, marks, true, gate.sleeper());
    Recorder recorder;
    layer.setUpdateCallback(recorder.callback());
    layer.processPartialText("hello world");
    gate.release();
    // Without this wait the recorder could be read before the timer has delivered its commit.
    layer.awaitPendingTimer();
    ASSERT_EQ(recorder.count(Kind::debounceTimeout), 1);
    const auto fired = recorder.updates.back();
    EXPECT_EQ(fired.committedText, "hello world");
    EXPECT_EQ(fired.ghostText, "");
    EXPECT_EQ(fired.totalText, "hello world");
    // The total text joins the two parts without a separator; only commits insert one.
    auto u = layer.processPartialText("next");
    EXPECT_EQ(u.totalText, "hello worldnext");
    layer.awaitPendingTimer();
    EXPECT_EQ(recorder.updates.back().committedText, "hello world next");
    // An empty partial text clears the ghost; its timer commits nothing.
    const auto before = recorder.updates.size();
    u = layer.processPartialText("");
    EXPECT_EQ(u.ghostText, "");
    layer.awaitPendingTimer();
    // The one extra update is the empty partial text itself.
    EXPECT_EQ(recorder.updates.size(), before + 1);
}

TEST(PunctuationCommitLayer, NoTimerCommit) {
    const struct {
        const char* label;
        bool commitOnTimeout;
        // Runs while the first timer is still asleep, between the input and the opening of the
        // gate.
        std::function<void(PunctuationCommitLayer&)> after;
        // Text of the single timeout commit expected; empty means that none may happen.
        std::string committed;
    } cases[] = {
        {"commitOnTimeout false", false, [](PunctuationCommitLayer&) {}, ""},
        {"reset", true, [](PunctuationCommitLayer& l) { l.reset(); }, ""},
        {"newer input", true, [](PunctuationCommitLayer& l) { l.processPartialText("newer"); }, "newer"},
        {"newer input, no timeout commits", false, [](PunctuationCommitLayer& l) { l.processPartialText("newer"); },
         ""},
    };
    for (const auto& c : cases) {
        Gate gate;
        PunctuationCommitLayer layer(1.0, marks, c.commitOnTimeout, gate.sleeper());
        Recorder recorder;
        layer.setUpdateCallback(recorder.callback());
        layer.processPartialText("older");
        // This has to come before the release, or the timer for "older" could commit first. With
        // newer input the one commit holds "newer", not "older newer": a partial text replaces the
        // ghost.
        c.after(layer);
        gate.release();
        layer.awaitPendingTimer();
        std::vector<std::string> committed;
        for (const auto& u : recorder.updates)
            if (u.lastCommitReason == CommitReason::debounceTimeout()) committed.push_back(u.committedText);
        if (c.committed.empty())
            EXPECT_TRUE(committed.empty()) << c.label;
        else
            EXPECT_EQ(committed, std::vector<std::string>{c.committed}) << c.label;
    }
}

TEST(PunctuationCommitLayer, EndOfUtteranceAndManualCommitReportTheirReasonEvenWhenEmpty) {
    Gate gate;
    PunctuationCommitLayer layer(1.0, marks, true, gate.sleeper());
    Recorder recorder;
    layer.setUpdateCallback(recorder.callback());
    auto u = layer.processEOU();
    EXPECT_EQ(u.lastCommitReason, CommitReason::endOfUtterance());
    EXPECT_EQ(u.totalText, "");
    u = layer.manualCommit();
    EXPECT_EQ(u.lastCommitReason, CommitReason::manualCommit());
    layer.processPartialText("done.\t");  // committed text ends with whitespace: no space added
    layer.processPartialText("more");
    u = layer.manualCommit();
    EXPECT_EQ(u.committedText, "done.\tmore");
    u = layer.processEOU();
    EXPECT_EQ(u.committedText, "done.\tmore");
    EXPECT_EQ(u.lastCommitReason, CommitReason::endOfUtterance());
    layer.reset();
    const auto& last = recorder.updates.back();
    EXPECT_EQ(last.totalText, "");
    EXPECT_EQ(last.committedText, "");
    EXPECT_FALSE(last.lastCommitReason);
    // Seven calls, seven updates: two on the empty layer, two partial texts, a manual commit, an
    // end of utterance and the reset, which reports too.
    EXPECT_EQ(recorder.updates.size(), 7u);
}

TEST(PunctuationCommitLayer, TimeoutsAreClampedAtConstruction) {
    // The longest span the nanosecond type can hold, about 292 years with a 64-bit count.
    // Converting a larger double to that integer would be undefined, hence the clamp.
    const auto largest = std::chrono::nanoseconds(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
    const struct {
        double seconds;
        std::chrono::nanoseconds expected;
    } cases[] = {
        {0.5, std::chrono::milliseconds(500)},
        {-1.0, std::chrono::nanoseconds(0)},
        {std::nan(""), std::chrono::nanoseconds(0)},
        {std::numeric_limits<double>::infinity(), largest},
        {1e300, largest},
        {-std::numeric_limits<double>::infinity(), std::chrono::nanoseconds(0)},
        {1.5e-9, std::chrono::nanoseconds(1)},  // fractions of a nanosecond are cut
    };
    // Both the stored timeout and the duration handed to the sleeper are compared. 1.5e-9 s is 1.5
    // ns and becomes 1 ns, while NaN, which has no order, counts as zero.
    for (const auto& c : cases) {
        Gate gate;
        PunctuationCommitLayer layer(c.seconds, marks, true, gate.sleeper());
        EXPECT_EQ(layer.debounceTimeout(), c.expected) << c.seconds;
        layer.processPartialText("x");
        // Lets even the 292-year sleep return at once.
        gate.release();
        layer.awaitPendingTimer();
        EXPECT_EQ(gate.lastDuration, c.expected) << c.seconds;
    }
}

TEST(PunctuationCommitLayer, DestroyingTheLayerEndsAPendingTimer) {
    Gate gate;
    Recorder recorder;
    {
        // An hour is long enough that a destructor waiting out the sleep would show as a hanging
        // test.
        PunctuationCommitLayer layer(3600.0, marks, true, gate.sleeper());
        layer.setUpdateCallback(recorder.callback());
        layer.processPartialText("pending");
    }
    EXPECT_EQ(recorder.count(Kind::debounceTimeout), 0);
    // The default sleep honours cancellation too.
    PunctuationCommitLayer real(3600.0, marks, true);
    real.processPartialText("pending");
}

}  // namespace
}  // namespace vocalith

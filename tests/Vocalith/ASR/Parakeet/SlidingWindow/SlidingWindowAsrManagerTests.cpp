#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowTestSupport.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtGreedyReference.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/TDT/ParakeetFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/TempFolder.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <random>
#include <string_view>

namespace {

using namespace slidingwindowtest;
using platform::CancellationError;
using testsupport::caught;
using vocalith::ASRError;
using vocalith::AudioSource;
using vocalith::SlidingWindowAsrConfig;
using vocalith::SlidingWindowAsrError;
using vocalith::SlidingWindowTokenStreamError;
using vocalith::SlidingWindowTokenUpdate;
using Manager = vocalith::SlidingWindowAsrManager;
using TokenError = SlidingWindowTokenStreamError::Case;

// Sets the window alone and accepts any length; startStreaming is what refuses a window that is
// too long.
SlidingWindowAsrConfig managerWindowOf(double left, double chunk, double right) {
    SlidingWindowAsrConfig config;
    config.leftContextSeconds = left;
    config.chunkSeconds = chunk;
    config.rightContextSeconds = right;
    return config;
}

// What the token stream gave: its revisions, then the error it ended with (none: a normal end).
struct TokenOutcome {
    // Kept even when the stream ends with an error, so a test can count the revisions given before
    // it.
    std::vector<SlidingWindowTokenUpdate> updates;
    std::optional<TokenError> error;
    bool cancelled = false;
    // Text of an exception that is neither of the two types above, such as the engine's own error
    // passed through.
    std::string otherError;
};

// Reads until next gives nothing or throws, and turns either end into plain data. The outcome
// lives outside the try block so that updates read before an error survive. The two specific
// handlers stand before std::exception because handlers are tried in order, and a wider one placed
// first could take their errors.
TokenOutcome drainTokens(Manager::TokenStream& stream) {
    TokenOutcome outcome;
    try {
        while (auto update = stream.next()) outcome.updates.push_back(std::move(*update));
    } catch (const SlidingWindowTokenStreamError& error) {
        outcome.error = error.errorCase();
    } catch (const CancellationError&) {
        outcome.cancelled = true;
    } catch (const std::exception& error) {
        outcome.otherError = error.what();
    }
    return outcome;
}

class SlidingWindowManagerTest : public ::testing::Test {
protected:
    // The sink installed by the logs_ initialiser is taken out here, before the members are
    // destroyed, so that it does not carry over to the next test.
    ~SlidingWindowManagerTest() override { platform::installLogSink(nullptr); }

    // Loads a scripted engine but does not start, for tests that act before the start. engine_ is
    // replaced with each call, so inside a loop over cases it shows the calls of the latest
    // manager alone.
    std::shared_ptr<Manager> make(SlidingWindowAsrConfig config, std::vector<ScriptedWindow> script) {
        engine_ = std::make_shared<ScriptedEngine>(std::move(script));
        auto manager = Manager::make(std::move(config));
        manager->loadEngine(engine_);
        return manager;
    }
    std::shared_ptr<Manager> started(SlidingWindowAsrConfig config, std::vector<ScriptedWindow> script) {
        auto manager = make(std::move(config), std::move(script));
        manager->startStreaming(AudioSource::microphone);
        return manager;
    }
    // Compares whole messages. Records pile up over a test, so a loop that looks for the same line
    // in several cases has to clear the sink first.
    bool logged(const std::string& message) const {
        for (const auto& record : logs_->records())
            if (record.message == message) return true;
        return false;
    }

    std::shared_ptr<platform::MemoryLogSink> logs_ = platform::MemoryLogSink::install();
    std::shared_ptr<ScriptedEngine> engine_;
};

// ---- Windows -------------------------------------------------------------------------------------

TEST_F(SlidingWindowManagerTest, WindowsAreCutWhereTheirRightContextEnds) {
    struct Window {
        int64_t first, length;
        // Set on the final flush window of a stream, not on a flush window before it.
        bool last;
        bool operator==(const Window&) const = default;
    };
    struct Case {
        const char* name;
        SlidingWindowAsrConfig config;
        int64_t samples;
        std::vector<Window> windows;
    };
    // A regular window is due once its chunk and right context have arrived: 11 s plus 2 s is
    // 208000 samples, so 207999 leaves the cut to finish. It starts one left context before its
    // chunk, or at 0: the second small window has its chunk at 16000 and starts at 8000. The last
    // flush window reaches back from the end by the chunk plus one context, also stopped at 0:
    // 136000 less 112000 is 24000. A remainder longer than the chunk, such as 23999 against 16000,
    // needs two flush windows.
    const Case cases[] = {
        {"default, one sample short: only flush windows",
         SlidingWindowAsrConfig::defaults(),
         207999,
         {{0, 176000, false}, {0, 207999, true}}},
        {"default, at sample 208000",
         SlidingWindowAsrConfig::defaults(),
         208000,
         {{0, 208000, false}, {0, 208000, true}}},
        {"5/2/2, one sample short", managerWindowOf(2, 5, 2), 111999, {{0, 80000, false}, {0, 111999, true}}},
        {"shorter than the chunk: one flush window", managerWindowOf(2, 5, 2), 32000, {{0, 32000, true}}},
        {"5/2/2, at sample 112000", managerWindowOf(2, 5, 2), 112000, {{0, 112000, false}, {0, 112000, true}}},
        {"5/2/2, 8.5 s: the flush reaches back to 1.5 s",
         managerWindowOf(2, 5, 2),
         136000,
         {{0, 112000, false}, {24000, 112000, true}}},
        {"1/0.5/0.5, 3.5 s",
         smallConfig(),
         56000,
         {{0, 24000, false}, {8000, 32000, false}, {24000, 32000, false}, {32000, 24000, true}}},
        {"a tail longer than the chunk takes two flush windows",
         smallConfig(),
         23999,
         {{0, 16000, false}, {0, 23999, true}}},
        {"no audio, no window", smallConfig(), 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty script gives windows without tokens, so the final text is empty and the cuts
        // are what is tested.
        auto manager = started(c.config, {});
        feedCounting(*manager, c.samples);
        EXPECT_EQ(manager->finish(), "");
        std::vector<Window> windows;
        for (const Call& call : engine_->calls()) {
            windows.push_back({call.firstSample, call.length, call.isLastChunk});
            EXPECT_EQ(call.lastSample, call.firstSample + call.length - 1);
            // A frame is 1280 samples, and the division drops the rest: a window starting at 8000
            // has offset 6, not 6.25.
            EXPECT_EQ(call.globalFrameOffset, call.firstSample / 1280);
            EXPECT_EQ(call.stableTokenFloor, 0);  // nobody follows revisions
        }
        EXPECT_EQ(windows, c.windows);
    }
}

TEST_F(SlidingWindowManagerTest, TokenHistoryCarriesGlobalFramesAndPadsMissingOnes) {
    // The braces of a scripted window hold its tokens, frames, confidences and the count of
    // earlier tokens it takes back. The first window here has three tokens but one frame, and the
    // two tokens without one enter the history as -1. The second window's own frames 2 and 4 are
    // stored as 8 and 10.
    auto manager = started(smallConfig(), {{{a, b, c}, {2}}, {{x, a}, {2, 4}}});
    feedCounting(*manager, 40000);
    EXPECT_EQ(manager->finish(), "a b c x a");
    const auto calls = engine_->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].previousTokens, (std::vector<int>{a, b, c}));
    EXPECT_EQ(calls[1].previousTimestamps, (std::vector<int64_t>{2, -1, -1}));
    // The second window starts at sample 8000, frame 6.
    EXPECT_EQ(calls[2].previousTimestamps, (std::vector<int64_t>{2, -1, -1, 8, 10}));
}

// ---- Transcripts ---------------------------------------------------------------------------------

TEST_F(SlidingWindowManagerTest, ConfirmingWindowsPromoteTheVolatileText) {
    // A confirming window moves the older volatile text to the confirmed transcript and makes its
    // own text the new volatile one. The first window finds nothing to move, the second only adds
    // 'b' behind 'a' because of its low confidence, and the third promotes 'a b' and leaves 'c'.
    auto manager =
        started(SlidingWindowAsrConfig::defaults(), {{{a}, {}, {0.9f}}, {{b}, {}, {0.5f}}, {{c}, {}, {0.9f}}});
    std::vector<std::pair<std::string, std::string>> seen;  // (confirmed, volatile) before each window
    // The manager holds the engine and the engine holds this callback, so a shared pointer
    // captured here would close a ring that keeps them alive.
    std::weak_ptr<Manager> weak = manager;
    // Runs as the engine is called, before the window's result reaches the transcripts, so an
    // entry shows the state left by the windows before it.
    engine_->onCall = [&](size_t) {
        auto self = weak.lock();
        seen.emplace_back(self->confirmedTranscript(), self->volatileTranscript());
    };
    auto updates = manager->transcriptionUpdates();
    feedCounting(*manager, 560000);  // 35 s: three regular windows, then a flush
    EXPECT_EQ(manager->finish(), "a b c");
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(seen, (std::vector<P>{{"", ""}, {"", "a"}, {"", "a b"}, {"a b", "c"}}));
    EXPECT_EQ(manager->confirmedTranscript(), "a b");
    EXPECT_EQ(manager->volatileTranscript(), "c");
    const auto published = drain(*updates);  // finish ended the stream
    // The flush window has no tokens and is still published, which makes four updates for three
    // texts.
    ASSERT_EQ(published.size(), 4u);
    EXPECT_EQ(published[0].text, "a");
    // The flag says that this window confirms what came before it; its own text stays volatile
    // until a later window confirms.
    EXPECT_TRUE(published[0].isConfirmed);  // decoded after 13 s, confidence 0.9
    EXPECT_FALSE(published[1].isConfirmed);
    EXPECT_TRUE(published[2].isConfirmed);
    EXPECT_EQ(published[2].tokenIds, (std::vector<int>{c}));
    // The text of a single token keeps the leading space that marks a word start, while the text
    // of an update has it trimmed.
    EXPECT_EQ(published[2].tokens(), (std::vector<std::string>{" c"}));
    EXPECT_FLOAT_EQ(published[2].confidence, 0.9f);
    EXPECT_FALSE(published[2].ctcDetectedTerms.has_value());
    // The line quotes the window's own text as the new volatile one, not the 'a b' it promoted.
    EXPECT_TRUE(logged("CONFIRMED (0.9, 35.0s context): promoted to confirmed; new volatile 'c'"));
    EXPECT_TRUE(logged("VOLATILE (0.5): low confidence - updated volatile 'b'"));
}

TEST_F(SlidingWindowManagerTest, ConfirmationRule) {
    struct Case {
        const char* name;
        SlidingWindowAsrConfig config;
        int64_t samples;
        float confidence;
        bool confirms;
        const char* line;
    };
    // Both comparisons include equality: confidence 0.5 meets a threshold of 0.5 and misses 0.51,
    // and the 2.0 s of 32000 samples meet a minimum of 2.0 s. The value 0.5 is exact as a float
    // and as a double, so the equal case does not hang on rounding. smallConfig takes the minimum
    // context first and the threshold second.
    const Case cases[] = {
        {"2 s under the default preset: the flush lacks context", SlidingWindowAsrConfig::defaults(), 32000, 0.9f,
         false, "VOLATILE (0.9): insufficient context (2.0s) - updated volatile 'a'"},
        {"confidence equal to the threshold confirms", smallConfig(0, 0.5), 32000, 0.5f, true,
         "CONFIRMED (0.5, 2.0s context): promoted to confirmed; new volatile 'a'"},
        {"confidence below the threshold", smallConfig(0, 0.51), 32000, 0.5f, false,
         "VOLATILE (0.5): low confidence - updated volatile 'a'"},
        {"context equal to the minimum confirms", smallConfig(2.0, 0.5), 32000, 0.9f, true,
         "CONFIRMED (0.9, 2.0s context): promoted to confirmed; new volatile 'a'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs_->clear();
        auto manager = started(c.config, {{{a}, {}, {c.confidence}}});
        auto updates = manager->transcriptionUpdates();
        feedCounting(*manager, c.samples);
        // The final text includes unconfirmed words, so it does not depend on the outcome of the
        // rule.
        EXPECT_EQ(manager->finish(), "a");
        const auto published = drain(*updates);
        ASSERT_FALSE(published.empty());
        EXPECT_EQ(published[0].isConfirmed, c.confirms);
        EXPECT_TRUE(logged(c.line));
    }
}

TEST_F(SlidingWindowManagerTest, AWindowStartingInsideAWordCompletesIt) {
    // The token 'ption' has no leading space, so it continues the word before it. The first window
    // stays volatile at confidence 0.5; the second confirms, and its first token goes with the
    // promoted text: 'the transcription' becomes confirmed and the words after it are volatile.
    auto manager = started(smallConfig(0, 0.85), {{{the, transcri}, {}, {0.5f, 0.5f}}, {{ption, of, the, meeting}}});
    auto updates = manager->transcriptionUpdates();
    feedCounting(*manager, 40000);
    EXPECT_EQ(manager->finish(), "the transcription of the meeting");
    EXPECT_EQ(manager->confirmedTranscript(), "the transcription");
    EXPECT_EQ(manager->volatileTranscript(), "of the meeting");
    const auto published = drain(*updates);
    ASSERT_GE(published.size(), 2u);
    EXPECT_EQ(published[1].text, "ption of the meeting");  // the update is not joined
}

// Stands in for vocabulary rescoring: it records what it is given and answers by call number from
// a list filled beforehand. Calls past the end of the list get no result. Tests set outputs before
// they feed audio and read seen after finish, outside the lock, when the windows are done.
class Boosting : public vocalith::SlidingWindowVocabularyBoosting {
public:
    std::optional<vocalith::SlidingWindowRescoreOutput> rescore(const std::string& text,
                                                                const std::vector<vocalith::TokenTiming>& timings,
                                                                const std::vector<float>& audio) override {
        std::lock_guard guard(lock);
        // The first sample of counting audio is its stream position, so it shows which audio came
        // along; -1 marks an empty buffer, as no position is negative.
        seen.push_back({text, timings, audio.empty() ? -1.0f : audio.front()});
        // Taken after the push, so the first call has index 0.
        const size_t index = seen.size() - 1;
        return index < outputs.size() ? outputs[index] : std::nullopt;
    }
    struct Seen {
        std::string text;
        std::vector<vocalith::TokenTiming> timings;
        float firstSample;
    };
    std::mutex lock;
    std::vector<std::optional<vocalith::SlidingWindowRescoreOutput>> outputs;
    std::vector<Seen> seen;
};

TEST_F(SlidingWindowManagerTest, SupersededTokensAreTakenBackFromTheTranscripts) {
    const vocalith::RescoringResult bee{"b", 0.2f, "Bee", 0.8f, true, "term"};
    struct Case {
        const char* name;
        SlidingWindowAsrConfig config;
        std::vector<ScriptedWindow> script;
        std::vector<std::optional<vocalith::SlidingWindowRescoreOutput>> rescoring;  // empty: no boosting
        // Sets how many regular windows are cut: 40000 gives two, 56000 three and 72000 four, with
        // an unscripted flush window behind them.
        int64_t samples;
        std::string finalText, confirmed, volatileText;
    };
    // A window's count takes tokens off the end before its own are added. With the threshold at
    // 0.05 the empty third window confirms and moves 'b' to the confirmed text, so it is taken
    // back from there. 'ption' was joined into 'transcription' and matches no word: the
    // transcripts keep it, while the final text, built from tokens, drops it. A count of 5 with
    // two tokens takes back two. After rescoring, 'Bee' is removed in place of the 'b' it was made
    // from.
    const Case cases[] = {
        {"cut from the end of the volatile text",
         smallConfig(100),
         {{{a, b, c}}, {{x}, {}, {}, 1}},
         {},
         40000,
         "a b x",
         "",
         "a b x"},
        {"the whole volatile text",
         smallConfig(0, 0.85),
         {{{a}}, {{b}}, {{c}, {}, {0.5f}, 1}},
         {},
         56000,
         "a c",
         "a",
         "c"},
        {"from the confirmed text when the volatile one does not match",
         smallConfig(0, 0.05),
         {{{a}}, {{b}}, {}, {{c}, {}, {}, 1}},
         {},
         72000,
         "a c",
         "a c",  // the flush window (confidence 0.1) confirms too
         ""},
        {"matching nothing: the transcripts keep the text",
         smallConfig(100),
         {{{the, transcri}}, {{ption}}, {{meeting}, {}, {}, 1}},
         {},
         56000,
         "the transcri meeting",
         "",
         "the transcription meeting"},
        {"superseding every token takes them all back",
         smallConfig(100),
         {{{a, b}}, {{x}, {}, {}, 5}},
         {},
         40000,
         "x",
         "",
         "x"},
        {"the rendered last word when rescoring replaced it",
         smallConfig(100),
         {{{a, b}}, {{c}, {}, {}, 1}},
         {vocalith::SlidingWindowRescoreOutput{"a Bee", {bee}, true, {"Bee"}}},
         40000,
         "a c",
         "",
         "a c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = started(c.config, c.script);
        // Boosting is set for its own case alone: it makes finish return the transcripts, which
        // would hide the case where these and the token text differ.
        if (!c.rescoring.empty()) {
            auto boosting = std::make_shared<Boosting>();
            boosting->outputs = c.rescoring;
            manager->setVocabularyBoosting(boosting);
        }
        feedCounting(*manager, c.samples);
        EXPECT_EQ(manager->finish(), c.finalText);
        EXPECT_EQ(manager->confirmedTranscript(), c.confirmed);
        EXPECT_EQ(manager->volatileTranscript(), c.volatileText);
    }
}

TEST_F(SlidingWindowManagerTest, RescoringRendersTheWindowAndItsRecords) {
    const vocalith::RescoringResult applied{"b", 0.2f, "Bee", 0.8f, true, "term"};
    const vocalith::RescoringResult refused{"a", 0.2f, "Ay", 0.3f, false, "low"};
    // A minimum context of 100 s is far beyond the 3.5 s fed, so no window confirms and the whole
    // text stays volatile.
    auto manager = started(smallConfig(100), {{{a, b}}, {{ption, c}}, {{x}}});
    auto boosting = std::make_shared<Boosting>();
    // The first answer holds one refused and one applied record, and the update must list the
    // applied one alone. The third answer is empty, so that window keeps its own text.
    boosting->outputs = {vocalith::SlidingWindowRescoreOutput{"a Bee", {refused, applied}, true, {"Bee"}},
                         vocalith::SlidingWindowRescoreOutput{"Option c", {}, true, {}}, std::nullopt};
    manager->setVocabularyBoosting(boosting);
    auto updates = manager->transcriptionUpdates();
    feedCounting(*manager, 56000);
    // With boosting the final text is the transcripts; rescoring changed the second window's first
    // word, so it is not joined to the word before.
    EXPECT_EQ(manager->finish(), "a Bee Option c x");
    const auto published = drain(*updates);
    ASSERT_GE(published.size(), 3u);
    EXPECT_EQ(published[0].text, "a Bee");
    EXPECT_EQ(published[0].ctcDetectedTerms, (std::vector<std::string>{"Bee"}));
    EXPECT_EQ(published[0].ctcAppliedTerms, (std::vector<std::string>{"Bee"}));
    EXPECT_EQ(published[0].ctcReplacements, (std::vector<vocalith::RescoringResult>{applied}));
    // A configured vocabulary without detections: an empty list, no applied records.
    EXPECT_EQ(published[1].ctcDetectedTerms, std::vector<std::string>{});
    EXPECT_FALSE(published[1].ctcAppliedTerms.has_value());
    EXPECT_FALSE(published[1].ctcReplacements.has_value());
    // No rescoring result still means an empty list once a vocabulary is set; without boosting the
    // field has no value at all.
    EXPECT_EQ(published[2].ctcDetectedTerms, std::vector<std::string>{});
    // Rescoring sees window-relative times and the window's own audio.
    ASSERT_GE(boosting->seen.size(), 2u);
    // Rescoring gets the window's text as decoded, not joined to the word before it.
    EXPECT_EQ(boosting->seen[1].text, "ption c");
    EXPECT_EQ(boosting->seen[1].firstSample, 8000.0f);
    ASSERT_FALSE(boosting->seen[1].timings.empty());
    EXPECT_LT(boosting->seen[1].timings[0].startTime, 0.5);  // frame 2 of the window, not of the stream
    EXPECT_GT(published[1].tokenTimings[0].startTime, 0.5);  // the update's times are the stream's
}

// ---- Failures ------------------------------------------------------------------------------------

TEST_F(SlidingWindowManagerTest, AFailedWindowPublishesNothingAndTheNextStartsZeroed) {
    // The failure falls on the last regular window, so the flush window is the one that has to
    // recover.
    const auto failing = ScriptedWindow::failure();
    auto manager = started(smallConfig(100), {{{a, b}}, {{c}}, failing, {{x}}});
    auto updates = manager->transcriptionUpdates();
    feedCounting(*manager, 56000);
    // A lost window costs its own words; finish returns what the others gave and logs how many
    // failed.
    EXPECT_EQ(manager->finish(), "a b c x");
    const auto calls = engine_->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].lastTokenOnEntry, b);  // carried from window to window
    EXPECT_EQ(calls[2].lastTokenOnEntry, c);
    EXPECT_EQ(calls[3].lastTokenOnEntry, std::nullopt);               // recovery: a zeroed state, not the failed call's
    EXPECT_EQ(calls[3].previousTokens, (std::vector<int>{a, b, c}));  // the history stays
    EXPECT_EQ(calls[3].firstSample, 32000);                           // the failed window still advanced
    const auto published = drain(*updates);
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(published[2].text, "x");
    EXPECT_TRUE(logged("Model processing error (window failure #1): Model processing failed: scripted failure"));
    EXPECT_TRUE(logged("Recovering from model processing error - resetting decoder state"));
    EXPECT_TRUE(logged("1 window(s) failed during streaming; transcript may be missing segments"));
}

TEST_F(SlidingWindowManagerTest, FinishThrowsWhenEveryWindowFailed) {
    const auto failing = ScriptedWindow::failure();
    // 24000 samples give one regular window and one flush window, so both scripted failures are
    // used and no window has a result.
    auto manager = started(smallConfig(), {failing, failing});
    auto tokens = manager->tokenUpdates();
    feedCounting(*manager, 24000);
    // With no successful window there is no partial text to return, so the last error is thrown,
    // wrapped as a model failure.
    const auto error = caught<SlidingWindowAsrError>([&] { manager->finish(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->errorCase(), SlidingWindowAsrError::Case::modelProcessingFailed);
    EXPECT_EQ(error->errorDescription(), "Model processing failed: scripted failure");
    EXPECT_TRUE(
        logged("All 2 window(s) failed to process; throwing last error instead of returning an empty transcript"));
    // The first failure already ended the token stream with the window's error as thrown.
    const auto outcome = drainTokens(*tokens);
    EXPECT_TRUE(outcome.updates.empty());
    EXPECT_EQ(outcome.otherError, "scripted failure");
}

TEST_F(SlidingWindowManagerTest, ModelOutputsOutsideTheirRangeFailTheWindow) {
    // The outputs are a negative token id, an id of 2 to the power 40 that does not fit the int
    // ids of an update, a negative count of tokens to take back, and a frame that would overflow
    // once the window's offset of 6 is added. The window fails as if the engine had thrown, and
    // the words on either side come through.
    for (const ScriptedWindow& hostile :
         {ScriptedWindow{{-1}}, ScriptedWindow{{int64_t(1) << 40}}, ScriptedWindow{{a}, {}, {}, -3},
          ScriptedWindow{{a}, {std::numeric_limits<int64_t>::max()}}}) {
        logs_->clear();
        auto manager = started(smallConfig(), {{{a}}, hostile, {{b}}});
        feedCounting(*manager, 56000);
        EXPECT_EQ(manager->finish(), "a b");
        EXPECT_TRUE(logged("1 window(s) failed during streaming; transcript may be missing segments"));
    }
}

// ---- Token revisions -----------------------------------------------------------------------------

TEST_F(SlidingWindowManagerTest, RevisionsRebuildTheTokenSequence) {
    // The second window takes back 'c' and adds 'x c', so the sequence goes from three tokens to
    // four.
    auto manager = started(smallConfig(100), {{{a, b, c}}, {{x, c}, {}, {}, 1}, {}});
    auto tokens = manager->tokenUpdates();
    feedCounting(*manager, 40000);
    EXPECT_EQ(manager->finish(), "a b x c");
    const auto outcome = drainTokens(*tokens);
    EXPECT_FALSE(outcome.error.has_value());
    ASSERT_EQ(outcome.updates.size(), 4u);
    const auto& r = outcome.updates;
    using vocalith::SampleRange;
    struct Expected {
        // Token counts: the sequence before this revision, the part of it that is kept, and the
        // part that later revisions may not take back.
        int64_t previous, retained, stable;
        // Sample ranges with an exclusive end: the audio decoded, and the stretch inside it that
        // this window adds to the stream.
        SampleRange window, center;
        size_t tokens;
    };
    // The last token is held back as unstable until the end: three tokens give a stable count of
    // 2, four give 3, and the terminal revision raises it to 4. The second revision keeps 2 of 3
    // tokens and sends 2, which makes the 4 that the third starts from. The flush window decodes
    // from 16000, but its centre is just the rest, 32000 to 40000.
    const Expected expected[] = {
        {0, 0, 2, {0, 24000}, {0, 16000}, 3},
        {3, 2, 3, {8000, 40000}, {16000, 32000}, 2},
        {4, 4, 3, {16000, 40000}, {32000, 40000}, 0},
        {4, 4, 4, {16000, 40000}, {32000, 40000}, 0},  // terminal
    };
    std::vector<int64_t> sequence;
    for (size_t i = 0; i < r.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i].revision.jobID, r[0].revision.jobID);
        EXPECT_EQ(r[i].revision.ordinal, int64_t(i) + 1);
        EXPECT_EQ(r[i].revision.previousTokenCount, expected[i].previous);
        EXPECT_EQ(r[i].revision.retainedTokenCount, expected[i].retained);
        EXPECT_EQ(r[i].revision.stableTokenCount, expected[i].stable);
        EXPECT_EQ(r[i].revision.window, expected[i].window);
        EXPECT_EQ(r[i].revision.center, expected[i].center);
        EXPECT_EQ(r[i].tokens.size(), expected[i].tokens);
        EXPECT_EQ(r[i].revision.isTerminal, i == 3);
        EXPECT_FALSE(r[i].isConfirmed);
        // A mismatch would mean that a revision was missed or applied twice, and the resize below
        // would then cut at the wrong place.
        ASSERT_EQ(int64_t(sequence.size()), r[i].revision.previousTokenCount);
        // Cut first, then append: this is how a consumer applies a revision to its copy of the
        // sequence.
        sequence.resize(size_t(r[i].revision.retainedTokenCount));
        for (const auto& token : r[i].tokens) sequence.push_back(token.tokenId);
    }
    EXPECT_EQ(sequence, (std::vector<int64_t>{a, b, x, c}));
    // The published stable count is the floor of the next decoding.
    const auto calls = engine_->calls();
    EXPECT_EQ(calls[0].stableTokenFloor, 0);
    EXPECT_EQ(calls[1].stableTokenFloor, 2);
    EXPECT_EQ(calls[2].stableTokenFloor, 3);
}

TEST_F(SlidingWindowManagerTest, SupersedingEverythingStopsAtTheStableFloor) {
    // After 'a b' the stable count is 1. The count of 5 is larger than the history and is limited
    // to the tokens above that floor, so 'a' stays. Without a token subscriber the floor is 0, and
    // the same script ends as 'x' alone.
    auto manager = started(smallConfig(100), {{{a, b}}, {{x}, {}, {}, 5}});
    auto tokens = manager->tokenUpdates();
    feedCounting(*manager, 40000);
    EXPECT_EQ(manager->finish(), "a x");
    const auto outcome = drainTokens(*tokens);
    EXPECT_FALSE(outcome.error.has_value());
    ASSERT_GE(outcome.updates.size(), 2u);
    EXPECT_EQ(outcome.updates[1].revision.retainedTokenCount, 1);
}

TEST_F(SlidingWindowManagerTest, BrokenRevisionsEndTheTokenStreamButNotTheText) {
    struct Case {
        const char* name;
        ScriptedWindow second;
        TokenError error;
    };
    // The first window leaves three tokens, two of them stable. Taking back two would keep one,
    // which is below the stable count and is refused, not limited to the floor. In the other case
    // the frames run 4, then 2, although tokens must come in time order.
    const Case cases[] = {
        {"retained below the stable count", {{x}, {}, {}, 2}, TokenError::invalidLineage},
        {"timings out of token order", {{x, a}, {4, 2}}, TokenError::invalidNativeUpdate},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto manager = started(smallConfig(100), {{{a, b, c}}, k.second, {{meeting}}});
        auto tokens = manager->tokenUpdates();
        auto updates = manager->transcriptionUpdates();
        feedCounting(*manager, 56000);
        manager->finish();
        // Just the first window's revision arrives; the stream then ends with the error and gives
        // no terminal revision.
        const auto outcome = drainTokens(*tokens);
        EXPECT_EQ(outcome.updates.size(), 1u);
        EXPECT_EQ(outcome.error, k.error);
        // The window's text is in the transcripts, so its update is published; later windows go on.
        const auto published = drain(*updates);
        ASSERT_EQ(published.size(), 4u);
        // The scripted ids are wider than the ids of an update, so they are converted for the
        // comparison.
        EXPECT_EQ(published[1].tokenIds, (std::vector<int>(k.second.tokens.begin(), k.second.tokens.end())));
        EXPECT_EQ(published[2].text, "meeting");
        // The window counts as failed here even though its text was published.
        EXPECT_TRUE(logged("1 window(s) failed during streaming; transcript may be missing segments"));
    }
}

TEST_F(SlidingWindowManagerTest, SubscriptionRefusals) {
    {  // a second subscriber, before and after the first stream ended
        auto manager = started(smallConfig(), {});
        auto first = manager->tokenUpdates();
        // A refusal arrives as the error of the new stream, not as a throw from tokenUpdates, and
        // the first subscriber is left undisturbed.
        EXPECT_EQ(drainTokens(*manager->tokenUpdates()).error, TokenError::multipleSubscribers);
        manager->finish();
        const auto outcome = drainTokens(*first);
        ASSERT_EQ(outcome.updates.size(), 1u);  // a job without windows: only its terminal revision
        EXPECT_EQ(outcome.updates[0].revision.ordinal, 1);
        EXPECT_EQ(outcome.updates[0].revision.window, (vocalith::SampleRange{0, 0}));
        EXPECT_TRUE(outcome.updates[0].revision.isTerminal);
        EXPECT_EQ(drainTokens(*manager->tokenUpdates()).error, TokenError::multipleSubscribers);
    }
    {  // after audio was accepted, even before the start
        // A subscription has to come before the first audio: 100 samples are enough to refuse it,
        // although no window has been cut.
        auto manager = make(smallConfig(), {});
        feedCounting(*manager, 100);
        EXPECT_EQ(drainTokens(*manager->tokenUpdates()).error, TokenError::unavailableJob);
    }
    {  // a second start fails the subscriber's stream and is refused
        auto manager = started(smallConfig(), {});
        auto tokens = manager->tokenUpdates();
        // The error names the source that was asked for, while the running stream keeps the one it
        // started with.
        const auto error = caught<SlidingWindowAsrError>([&] { manager->startStreaming(AudioSource::system); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->errorDescription(), "A stream already exists for source: system");
        EXPECT_EQ(drainTokens(*tokens).error, TokenError::unavailableJob);
        EXPECT_EQ(manager->source(), AudioSource::microphone);
        EXPECT_EQ(drainTokens(*manager->tokenUpdates()).error, TokenError::multipleSubscribers);
    }
    {  // a subscriber that walks away detaches itself; text goes on
        auto manager = started(smallConfig(), {{{a}}, {{b}}});
        auto updates = manager->transcriptionUpdates();
        // The returned stream is destroyed at once. The single place stays used up, so a later
        // subscriber is still refused below.
        manager->tokenUpdates().reset();
        feedCounting(*manager, 40000);
        EXPECT_EQ(manager->finish(), "a b");
        EXPECT_EQ(drain(*updates).size(), 3u);
        EXPECT_EQ(drainTokens(*manager->tokenUpdates()).error, TokenError::multipleSubscribers);
    }
}

// ---- Lifecycle -----------------------------------------------------------------------------------

TEST_F(SlidingWindowManagerTest, StartNeedsAValidConfigurationAndAnEngine) {
    auto bare = Manager::make(smallConfig());
    EXPECT_EQ(caught<ASRError>([&] { bare->startStreaming(AudioSource::system); })->errorCase(),
              ASRError::Case::notInitialized);
    // This manager has no engine either, yet the 16 s window is what gets reported: the
    // configuration is checked before the engine.
    auto tooLong = Manager::make(managerWindowOf(2, 12, 2));
    EXPECT_EQ(caught<SlidingWindowAsrError>([&] { tooLong->startStreaming(AudioSource::system); })->errorCase(),
              SlidingWindowAsrError::Case::invalidConfiguration);
    EXPECT_EQ(bare->finish(), "");  // never started: returns at once
    EXPECT_TRUE(logged("Initialized SlidingWindowAsrManager with config: chunk=1.0s left=0.5s right=0.5s"));
}

TEST_F(SlidingWindowManagerTest, BuffersPushedBeforeTheStartAreTranscribed) {
    auto manager = make(smallConfig(), {{{a}}});
    // Buffers are accepted before the start and wait for it, so the window is decoded only once
    // streaming begins.
    feedCounting(*manager, 24000);
    manager->startStreaming(AudioSource::system);
    EXPECT_EQ(manager->finish(), "a");
    EXPECT_EQ(manager->source(), AudioSource::system);
}

TEST_F(SlidingWindowManagerTest, CancelEndsTheUpdateStreamWithoutFlushing) {
    auto manager = started(smallConfig(), {{{a}}});
    auto updates = manager->transcriptionUpdates();
    auto tokens = manager->tokenUpdates();
    // The first regular window needs 24000 samples, so an engine call could come from a flush
    // alone, and cancel must not make one.
    feedCounting(*manager, 20000);  // no complete window
    manager->cancel();
    EXPECT_TRUE(drain(*updates).empty());
    EXPECT_TRUE(drainTokens(*tokens).cancelled);
    feedCounting(*manager, 48000);  // discarded
    EXPECT_EQ(manager->finish(), "");
    EXPECT_TRUE(engine_->calls().empty());
    // Cleanup also lets go of the engine, so a new start fails as if none had been loaded.
    manager->cleanup();
    EXPECT_EQ(caught<ASRError>([&] { manager->startStreaming(AudioSource::system); })->errorCase(),
              ASRError::Case::notInitialized);
}

TEST_F(SlidingWindowManagerTest, AResetDuringDecodingDiscardsThatWindow) {
    auto manager = started(smallConfig(100), {{{a, b}}, {{x}}});
    auto updates = manager->transcriptionUpdates();
    auto tokens = manager->tokenUpdates();
    // The hold is set before any audio, and the wait below returns once the call is inside the
    // engine; without both, the reset could land before or after the decoding. The reset has to
    // return while the call is still held, since the release comes after it.
    engine_->holdCall(0);
    feedCounting(*manager, 24000);
    engine_->waitUntilHeld();
    manager->reset();
    engine_->release();
    feedCounting(*manager, 24000);  // the new stream counts from 0 again
    // The discarded call used up the first script entry, so the new stream gets the second one,
    // 'x', and nothing of 'a b' is left.
    EXPECT_EQ(manager->finish(), "x");
    EXPECT_EQ(manager->volatileTranscript(), "x");
    const auto calls = engine_->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[1].firstSample, 0);
    EXPECT_TRUE(calls[1].previousTokens.empty());
    EXPECT_EQ(calls[1].lastTokenOnEntry, std::nullopt);
    // The subscription to text updates outlives the reset, while the token stream belongs to one
    // job and is cancelled with it.
    const auto published = drain(*updates);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published[0].text, "x");
    EXPECT_TRUE(drainTokens(*tokens).cancelled);
}

TEST_F(SlidingWindowManagerTest, StreamAudioQueuesACopy) {
    auto manager = started(smallConfig(), {{{a}}, {{b}}});
    // While the first window is held, the next buffer is still waiting when the caller overwrites
    // it. Had the queue kept a reference, the second window would end in zeros and not in sample
    // 39999.
    engine_->holdCall(0);
    feedCounting(*manager, 24000);
    engine_->waitUntilHeld();
    auto buffer = countingBuffer(24000, 16000);
    manager->streamAudio(*buffer);
    std::fill_n(buffer->floatChannelData(0), 16000, 0.0f);  // the caller reuses its buffer
    engine_->release();
    manager->finish();
    const auto calls = engine_->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[1].lastSample, 39999);
}

TEST_F(SlidingWindowManagerTest, UpdateSubscribersAreReplacedAndDetachThemselves) {
    auto manager = started(smallConfig(), {{{a}}, {{b}}, {{c}}});
    auto first = manager->transcriptionUpdates();
    // Holding the second window fixes the order: 'a' has been published before the new subscriber
    // comes, and 'b' follows after it. The new stream therefore starts with 'b' and gets no
    // replay; its last, empty text is the flush window's.
    engine_->holdCall(1);
    feedCounting(*manager, 40000);
    engine_->waitUntilHeld();
    auto second = manager->transcriptionUpdates();
    first.reset();  // the replaced consumer stops: the second stays attached
    engine_->release();
    feedCounting(*manager, 16000);
    manager->finish();
    std::vector<std::string> texts;
    for (const auto& update : drain(*second)) texts.push_back(update.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"b", "c", ""}));
}

TEST_F(SlidingWindowManagerTest, ConvertsBuffersOfOtherFormats) {
    auto manager = started(smallConfig(), {{{a}}});
    // Empty and one-frame buffers of either kind add nothing or next to nothing.
    for (double rate : {16000.0, 48000.0}) {
        // The 16 is room for frames, not a count of them; no frame length is set, so the buffer
        // holds no audio.
        auto format = platform::AudioFormat::monoFloat32(rate);
        auto empty = platform::PcmBuffer::make(*format, 16);
        manager->streamAudio(*empty);
        manager->streamAudio(*harness::planarBuffer(rate, {{0.5f}}));
    }
    // 1.5 s of 48 kHz stereo: about 24000 samples at 16 kHz.
    std::vector<float> left(72000, 0.1f), right(72000, -0.1f);
    // The channels have opposite signs and may cancel in the mix, which does not matter here:
    // lengths are compared, not sample values.
    manager->streamAudio(*harness::planarBuffer(48000, {left, right}));
    manager->finish();
    // Conversion may come out a few samples short, and the stream is then cut into 16000 samples
    // and the whole instead of one full regular window. The longest window is therefore compared,
    // with a tolerance of 1 percent.
    int64_t total = 0;
    for (const Call& call : engine_->calls()) total = std::max(total, call.length);
    EXPECT_NEAR(double(total), 24000.0, 240.0);
}

TEST_F(SlidingWindowManagerTest, ABufferThatCannotBeConvertedIsSkipped) {
    auto manager = started(smallConfig(), {{{a}}, {{b}}});
    auto tokens = manager->tokenUpdates();
    feedCounting(*manager, 24000);
    // Three channels of 16-bit samples: the mix-down takes float planes only.
    auto format = platform::AudioFormat::make(platform::CommonFormat::pcmInt16, 16000, 3, false);
    auto broken = platform::PcmBuffer::make(*format, 8000);
    broken->setFrameLength(8000);
    manager->streamAudio(*broken);
    // The counting goes on at 24000 as if the broken 8000 frames had not been sent, so a gap or a
    // shift would show in the window's first and last samples.
    manager->streamAudio(*countingBuffer(24000, 16000));
    EXPECT_EQ(manager->finish(), "a b");
    const auto calls = engine_->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[1].firstSample, 8000);  // the lost buffer moved no window
    EXPECT_EQ(calls[1].lastSample, 39999);
    EXPECT_EQ(calls[1].lastTokenOnEntry, a);  // no decoder reset for a buffer
    EXPECT_TRUE(logged("Recovering from audio buffer error"));
    // Only the start of the line is compared, as the rest is the text of the conversion's own
    // error.
    bool linePrefixed = false;
    for (const auto& record : logs_->records())
        linePrefixed |= record.message.starts_with("Audio buffer processing error: Audio buffer processing failed: ");
    EXPECT_TRUE(linePrefixed);
    const auto outcome = drainTokens(*tokens);
    EXPECT_EQ(outcome.updates.size(), 1u);  // the first window's revision, then the conversion error
    EXPECT_FALSE(outcome.otherError.empty());
}

std::vector<float> codedAudio() {
    namespace kit = programkit::parakeet;
    return kit::renderFrames(kit::frameCodes({{kit::kSilence, 2},
                                              {kit::the, 3},
                                              {kit::kSilence, 1},
                                              {kit::Cat, 2},
                                              {kit::kSilence, 1},
                                              {kit::period, 1},
                                              {kit::kSilence, 15}}));
}

// The real engine over the stand-in kit's models and over their ML-program twin run by the
// runtime: the same words through many short windows.
TEST_F(SlidingWindowManagerTest, RunsTheRealEngineOverManyWindows) {
    namespace kit = programkit::parakeet;
    for (bool programs : {false, true}) {
        SCOPED_TRACE(programs ? "programs" : "stand-in");
        harness::TempFolder root;
        // With no minimum context, confidence alone decides whether a window promotes the text
        // before it.
        auto manager = Manager::make(smallConfig(0, 0.5));
        testsupport::parakeet::ParakeetFolderOptions options = parakeettest::optionsFor(vocalith::AsrModelVersion::v3);
        options.programs = programs;
        manager->loadModels(parakeettest::localModels(root, options));
        manager->startStreaming(AudioSource::microphone);
        auto tokens = manager->tokenUpdates();
        // These 55 frames are 70400 samples. Regular windows end at 24000, 40000 and 56000; the
        // tail of 22400 samples is longer than the chunk and takes two flush windows.
        const auto audio = kit::renderFrames(kit::frameCodes({{kit::kSilence, 2},
                                                              {kit::the, 3},
                                                              {kit::kSilence, 10},
                                                              {kit::Cat, 3},
                                                              {kit::kSilence, 12},
                                                              {kit::cat, 3},
                                                              {kit::kSilence, 8},
                                                              {kit::is, 2},
                                                              {kit::kSilence, 12}}));
        // 4000 samples are a little over three frames, so buffer edges fall inside frames and the
        // windows have to be put together across them.
        for (size_t first = 0; first < audio.size(); first += 4000) {
            const auto end = std::min(audio.size(), first + 4000);
            manager->streamAudio(*harness::planarBuffer(16000, {{audio.begin() + first, audio.begin() + end}}));
        }
        EXPECT_EQ(manager->finish(), "the Cat cat is");
        // Where the text is split between the two transcripts is left open, but both must hold
        // some of it, or the joining space would show.
        EXPECT_EQ(manager->confirmedTranscript() + " " + manager->volatileTranscript(), "the Cat cat is");
        const auto outcome = drainTokens(*tokens);
        EXPECT_FALSE(outcome.error.has_value());
        EXPECT_FALSE(outcome.cancelled);
        EXPECT_TRUE(outcome.otherError.empty());
        std::vector<int64_t> sequence;
        for (const auto& update : outcome.updates) {
            sequence.resize(size_t(update.revision.retainedTokenCount));
            for (const auto& token : update.tokens) sequence.push_back(token.tokenId);
        }
        // Neighbouring regular windows share a second of audio, and the revisions applied in order
        // must still give each word once.
        EXPECT_EQ(sequence, (std::vector<int64_t>{kit::the, kit::Cat, kit::cat, kit::is}));
    }
}

// The default windows cut the stream at 13 s (frame 162): a word repeated a few frames after a
// word that the next window re-decodes is speech, not a re-emission, and stays as the whole-buffer
// transcription has it.
TEST_F(SlidingWindowManagerTest, AWordRepeatedNearTheSeamIsKept) {
    namespace kit = programkit::parakeet;
    harness::TempFolder root;
    const auto models = parakeettest::localModels(root, parakeettest::optionsFor(vocalith::AsrModelVersion::v3));
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> runs;
        std::string text;
    };
    // In the first case 'cat' starts at frame 149, 'hello' at 155 and the second 'cat' at 159, and
    // that last word runs over the cut. The next window decodes the same stretch again, so the
    // seam has to tell a second saying from a second decoding.
    const std::vector<Case> cases = {
        {"a second cat 10 frames after the first",
         {{kit::kSilence, 149}, {kit::cat, 2}, {kit::kSilence, 4}, {kit::hello, 3}, {kit::kSilence, 1}, {kit::cat, 5}},
         "cat hello cat"},
        {"a second cat 11 frames after the first",
         {{kit::kSilence, 149}, {kit::cat, 2}, {kit::kSilence, 4}, {kit::hello, 3}, {kit::kSilence, 2}, {kit::cat, 5}},
         "cat hello cat"},
        {"a second hello 9 frames after the first",
         {{kit::kSilence, 150},
          {kit::hello, 3},
          {kit::kSilence, 3},
          {kit::cat, 2},
          {kit::kSilence, 1},
          {kit::hello, 4}},
         "hello cat hello"},
        {"a repeated word and its period at the seam",
         {{kit::kSilence, 150}, {kit::Cat, 2}, {kit::period, 1}, {kit::kSilence, 3}, {kit::Cat, 2}, {kit::period, 1}},
         "Cat. Cat."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto runs = c.runs;
        // Makes sure that a second window follows the cut: the runs of the last case end at frame
        // 159, short of 162.5, and reach 179 with this silence.
        runs.emplace_back(kit::kSilence, 20);
        const auto audio = kit::renderFrames(kit::frameCodes(runs));
        auto engine = vocalith::AsrManager::make({}, models);
        vocalith::TdtDecoderState state(2);
        // The whole buffer is transcribed first, so that a wrong word from the models is not taken
        // for a fault of the windows.
        EXPECT_EQ(engine->transcribe(audio, state).text, c.text) << "whole buffer";
        auto manager = Manager::make(SlidingWindowAsrConfig::defaults());
        manager->loadModels(models);
        manager->startStreaming(AudioSource::microphone);
        manager->streamAudio(*harness::planarBuffer(16000, {audio}));
        EXPECT_EQ(manager->finish(), c.text);
    }
}

// Random scripts of 1- to 4-frame words, a third of them said again 3 to 10 frames after
// themselves, through the default windows: the text is the script's.
TEST_F(SlidingWindowManagerTest, ScriptsWithNearRepeatsComeThroughTheSeamsWhole) {
    namespace kit = programkit::parakeet;
    harness::TempFolder root;
    const auto models = parakeettest::localModels(root, parakeettest::optionsFor(vocalith::AsrModelVersion::v3));
    const std::pair<int, const char*> words[] = {
        {kit::the, "the"}, {kit::cat, "cat"}, {kit::hello, "hello"}, {kit::is, "is"}};
    // The fixed seed draws the same scripts on each run with the same standard library.
    std::mt19937 rng(20261213);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int script = 0; script < 12; ++script) {
        std::vector<std::pair<int, int>> runs{{kit::kSilence, 3}};
        std::string text;
        int frames = 3;
        int previous = -1;
        // 750 frames of 80 ms are 60 s, enough for five regular windows, which end at 13, 24, 35,
        // 46 and 57 s.
        while (frames < 60 * 1000 / 80) {
            const bool repeat = previous >= 0 && uniform(0, 2) == 0;
            // A word that is not a repeat is drawn again until it differs from the one before, so
            // equal neighbours come from deliberate repeats alone.
            int word = repeat ? previous : uniform(0, 3);
            while (!repeat && word == previous) word = uniform(0, 3);
            const int length = uniform(1, 4);
            // A repeat starts 3 to 10 frames after its first: one frame apart is the same audio
            // decoded again as far as any seam can tell.
            if (repeat) runs.back().second = std::max(runs.back().second, 3 - runs[runs.size() - 2].second);
            runs.emplace_back(words[word].first, length);
            // After a word of 1 to 4 frames, this gap puts the next start 2 to 10 frames later.
            // Just the pair of one and one gives 2, and if a repeat follows, the branch above
            // widens that silence to 2 frames.
            const int gap = uniform(1, 6);
            runs.emplace_back(kit::kSilence, gap);
            // A silence widened for a repeat is not counted, so the audio may run slightly longer
            // than this total.
            frames += length + gap;
            text.append(text.empty() ? "" : " ").append(words[word].second);
            previous = word;
        }
        SCOPED_TRACE("script " + std::to_string(script) + ": " + text);
        auto manager = Manager::make(SlidingWindowAsrConfig::defaults());
        manager->loadModels(models);
        manager->startStreaming(AudioSource::microphone);
        const auto audio = kit::renderFrames(kit::frameCodes(runs));
        for (size_t first = 0; first < audio.size(); first += 16000) {
            const auto end = std::min(audio.size(), first + 16000);
            manager->streamAudio(*harness::planarBuffer(16000, {{audio.begin() + first, audio.begin() + end}}));
        }
        EXPECT_EQ(manager->finish(), text);
    }
}

TEST_F(SlidingWindowManagerTest, LoadsTheVersion3SetFromTheModelsFolder) {
    harness::TempFolder root;
    // The variable has to be set before defaultCacheDirectory is asked for its path, so that the
    // models are written to and read from the temporary folder.
    harness::ScopedEnvironmentVariable data{"XDG_DATA_HOME", root.path().string()};
    vocalith::ModelHub::setOfflineMode(true);  // present files only: nothing is fetched
    testsupport::parakeet::writeParakeetModelFolder(
        vocalith::AsrModels::defaultCacheDirectory(vocalith::AsrModelVersion::v3),
        parakeettest::optionsFor(vocalith::AsrModelVersion::v3));
    auto manager = Manager::make(SlidingWindowAsrConfig::defaults());
    // An empty path stands for the default folder, the one just written.
    manager->loadModels(std::optional<std::filesystem::path>{});
    // The mode is not tied to one manager, so it is switched back for whatever runs after this.
    vocalith::ModelHub::setOfflineMode(false);
    EXPECT_TRUE(logged("Loading ASR models..."));
    manager->startStreaming(AudioSource::microphone);
    manager->streamAudio(*harness::planarBuffer(16000, {codedAudio()}));
    EXPECT_EQ(manager->finish(), "the Cat.");
}

TEST_F(SlidingWindowManagerTest, RunsTheRealEngineOnFrameCodedAudio) {
    harness::TempFolder root;
    auto manager = Manager::make(SlidingWindowAsrConfig::defaults());
    manager->loadModels(parakeettest::localModels(root, parakeettest::optionsFor(vocalith::AsrModelVersion::v3)));
    EXPECT_TRUE(logged("SlidingWindowAsrManager loaded successfully"));
    manager->startStreaming(AudioSource::system);
    auto updates = manager->transcriptionUpdates();
    manager->streamAudio(*harness::planarBuffer(16000, {codedAudio()}));
    EXPECT_EQ(manager->finish(), "the Cat.");
    const auto published = drain(*updates);
    // One flush window makes one update. With 2 s of audio against a minimum of 10 s nothing is
    // promoted, so the text is found in the volatile transcript.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].text, "the Cat.");
    EXPECT_EQ(manager->volatileTranscript(), "the Cat.");
    manager->cleanup();
}

// ---- The last word through the recogniser's windows, against the plain greedy decoder ----------

// Seeded utterances in the words the stand-in front end hears: its encoder turns each run of one
// code into a run of frames of one token (the run start marked, but never at frame 0; the frames
// left in the run as the duration class; silence class 0), and reports one silent frame past the
// audio. Code k is word k % 3 ("the", "cat", "is"), so that a word said twice in a row is two runs.
struct SpokenUtterance {
    std::vector<int> codes;  // per frame of the stream, kit::kSilence for silence
    // Frame at which the leading silence ends; no decoded word may be stamped before it.
    int64_t utteranceStart = 0;
    tdtreference::Utterance frames;  // the stream as the joint reads it
};

// Indexed by code % 3, so codes k and k + 3 are the same word and still form separate runs when
// they meet.
constexpr int kSpokenWords[] = {programkit::parakeet::the, programkit::parakeet::cat, programkit::parakeet::is};

tdtreference::Utterance heardAs(const std::vector<int>& codes) {
    tdtreference::Utterance heard;
    // Goes one step past the last code for the extra silent frame, which audioFrames below leaves
    // out.
    for (size_t f = 0; f <= codes.size(); ++f) {
        const int code = f < codes.size() ? codes[f] : programkit::parakeet::kSilence;
        if (code < 0) {
            heard.frames.push_back({-1, 0, false});
            continue;
        }
        // Counts the frames left in the run, this one included. For the codes silence, 2, 2 the
        // result is silence, then 'is' with 2 left and marked as a start, then 'is' with 1 left
        // and no mark, then the extra silence.
        int left = 1;
        while (f + size_t(left) < codes.size() && codes[f + size_t(left)] == code) ++left;
        heard.frames.push_back(
            {kSpokenWords[code % 3], std::min(left, tdtreference::kMaxDurationClass), f > 0 && codes[f - 1] != code});
    }
    heard.audioFrames = int64_t(codes.size());
    return heard;
}

// 3 to 12 frames of silences and words of 1 to 4 frames (now and then the last word again), after
// `leading` silent frames; bins and blank limit as the decoder's sweep draws them.
SpokenUtterance spokenUtterance(uint64_t seed, int64_t leading) {
    namespace kit = programkit::parakeet;
    // Just the length, the duration bins and the blank limit are taken from this draw; the words
    // are drawn anew below.
    const tdtreference::Utterance drawn = tdtreference::generate(seed);
    std::mt19937_64 rng(seed);
    const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    SpokenUtterance spoken;
    spoken.codes.assign(size_t(leading), kit::kSilence);
    spoken.utteranceStart = leading;
    int previous = -1;
    while (int64_t(spoken.codes.size()) < leading + drawn.audioFrames) {
        // Capped by what is left, so the stream ends at exactly the leading silence plus the drawn
        // length.
        const int room = int(std::min<int64_t>(4, leading + drawn.audioFrames - int64_t(spoken.codes.size())));
        const int length = uniform(1, room);
        int code = kit::kSilence;
        if (uniform(0, 2) != 0) {
            // About a third of the words after the first are deliberate repeats, which use the
            // other code of the same word: after 1 comes 4, and after 4 comes 1. The rest are
            // fresh draws from the first three codes.
            code = previous >= 0 && uniform(0, 2) == 0 ? (previous + 3) % 6 : uniform(0, 2);
            // A fresh draw may hit the code just used, and two such runs side by side would melt
            // into one longer word; the other code keeps them apart.
            if (code == previous) code = (code + 3) % 6;
            previous = code;
        }
        spoken.codes.insert(spoken.codes.end(), size_t(length), code);
    }
    spoken.frames = heardAs(spoken.codes);
    // Set after heardAs, which builds a new value from the codes alone and knows neither the seed
    // nor the decoder settings.
    spoken.frames.seed = seed;
    spoken.frames.durationBins = drawn.durationBins;
    spoken.frames.consecutiveBlankLimit = drawn.consecutiveBlankLimit;
    return spoken;
}

// The default windows (11 s centres, 2 s contexts) cut a stream of more than 13 s once, at 13 s:
// frame 162.5. A seeded utterance alone is one last window; after 150 to 170 silent frames it meets
// that cut before, inside or after it. Where the cut splits a word, the windows may place the word
// otherwise than one pass does, and the stream is held to what any windows must keep: every word
// once, none lost, each stamped inside the utterance's audio, in order. Elsewhere the tokens and
// frames are the plain greedy decoder's.
TEST_F(SlidingWindowManagerTest, TheLastWordComesThroughTheWindowsOnceAtItsFrame) {
    namespace kit = programkit::parakeet;
    harness::ScopedEnvironmentVariable noDelay{"TDT_EMISSION_DELAY_FRAMES", "0"};
    harness::TempFolder root;
    testsupport::parakeet::ParakeetFolderOptions options = parakeettest::optionsFor(vocalith::AsrModelVersion::v3);
    options.codes.clear();
    // Six codes for three words, in the order that heardAs assumes when it looks up code % 3.
    for (int k = 0; k < 6; ++k) options.codes.emplace_back(kSpokenWords[k % 3], 0.9);
    const auto models = parakeettest::localModels(root, options);
    // Bins and blank limit are fixed when an engine is made, so engines are kept by that pair and
    // shared between streams. The managers are not shared: a new one is made for each stream.
    std::map<std::pair<std::vector<int>, int>, std::shared_ptr<vocalith::SlidingWindowEngine>> engines;
    constexpr double kCutFrame = 13.0 / 0.08;
    // Each stream runs its one or two windows through the stand-in models at the model's 15 s: a CI run
    // takes a few dozen streams (the decoder's own sweep draws ten thousand), and
    // VOCALITH_WINDOW_SWEEP_SEEDS=first-last any range of them, as slices of a long run side by side.
    uint64_t firstSeed = 1, lastSeed = 40;
    if (const char* range = std::getenv("VOCALITH_WINDOW_SWEEP_SEEDS")) {
        const std::string_view text(range);
        // A range such as 41-80 replaces the default seeds. The numbers are parsed only if a dash
        // was found, and a text that cannot be read stops the test instead of quietly running the
        // default.
        const auto dash = text.find('-');
        const bool read = dash != std::string_view::npos &&
                          std::from_chars(text.data(), text.data() + dash, firstSeed).ec == std::errc{} &&
                          std::from_chars(text.data() + dash + 1, text.data() + text.size(), lastSeed).ec == std::errc{};
        ASSERT_TRUE(read && firstSeed >= 1 && firstSeed <= lastSeed) << "VOCALITH_WINDOW_SWEEP_SEEDS=" << range;
    }
    // Streams of the long run that once failed, met on every run: a word said again a frame or two
    // after itself, its second saying beyond the first window's edge.
    const std::pair<uint64_t, const char*> named[] = {
        {177, "a word at frame 161 said again at 162, the frame the edge halves"},
        {189, "a word at frame 160 said again at 161"},
        {225, "a word at frame 159 said again at 161, blank limit 1"},
        {315, "a word at frame 160 said again at 162, bins shifted down"},
        {399, "a word at frame 160 said again at 162, blank limit 1"},
    };
    // The named streams run in addition to the range, whatever the range is.
    std::vector<std::pair<uint64_t, const char*>> streams(std::begin(named), std::end(named));
    for (uint64_t seed = firstSeed; seed <= lastSeed; ++seed) streams.emplace_back(seed, "");
    const uint64_t kUtterances = streams.size();
    int failures = 0;
    int cuts = 0;
    for (const auto& [seed, name] : streams) {
        if (failures >= 5) break;
        // Even seeds start at once and fit into one flush window. Odd seeds get 150 to 170 silent
        // frames: for 177, half is 88, the remainder by 21 is 4, and the utterance starts at frame
        // 154, shortly before the cut.
        const int64_t leading = seed % 2 == 0 ? 0 : 150 + int64_t(seed / 2 % 21);
        const SpokenUtterance spoken = spokenUtterance(seed, leading);
        const tdtreference::Utterance& heard = spoken.frames;
        // A pair not met before yields an empty pointer in the map, and the reference lets the new
        // engine be stored in place.
        auto& engine = engines[{heard.durationBins, heard.consecutiveBlankLimit}];
        if (!engine) {
            vocalith::ASRConfig config;
            config.tdtConfig.durationBins = heard.durationBins;
            config.tdtConfig.consecutiveBlankLimit = heard.consecutiveBlankLimit;
            engine =
                std::make_shared<vocalith::AsrManagerSlidingWindowEngine>(vocalith::AsrManager::make(config, models));
        }
        auto manager = Manager::make(SlidingWindowAsrConfig::defaults());
        manager->loadEngine(engine);
        manager->startStreaming(AudioSource::microphone);
        auto tokens = manager->tokenUpdates();
        manager->streamAudio(*harness::planarBuffer(16000, {kit::renderFrames(spoken.codes)}));
        manager->finish();
        const auto outcome = drainTokens(*tokens);
        std::vector<tdtreference::Emitted> decoded;
        for (const auto& update : outcome.updates) {
            // Revisions are applied in order, as a consumer would. A start time divided by the
            // frame length can fall just under the whole number, so the frame is rounded and not
            // truncated.
            decoded.resize(size_t(update.revision.retainedTokenCount));
            for (const auto& token : update.tokens)
                decoded.push_back({int(token.tokenId), std::llround(token.startTime / 0.08)});
        }
        const auto reference = tdtreference::referenceDecode(heard);
        // Only frame 163 lies above 162.5 with its predecessor below, so a stream counts as cut
        // when frames 162 and 163 belong to the same run of a word.
        bool cut = false;
        for (size_t f = 1; f < spoken.codes.size(); ++f)
            cut = cut || (spoken.codes[f] >= 0 && spoken.codes[f] == spoken.codes[f - 1] && double(f) > kCutFrame &&
                          double(f) - 1 < kCutFrame);
        cuts += cut ? 1 : 0;
        // A stream without any revision passes only if the reference has no words either.
        bool held = outcome.updates.size() > 0 || reference.empty();
        if (!cut) {
            held = held && decoded == reference;
        } else {
            // Frames may differ from the reference here, so the tokens are compared one by one and
            // the frames are checked for range and order. The size check comes first because it
            // keeps the index into the reference within bounds.
            held = held && decoded.size() == reference.size();
            for (size_t i = 0; held && i < decoded.size(); ++i)
                held = decoded[i].token == reference[i].token && decoded[i].frame >= spoken.utteranceStart &&
                       decoded[i].frame < int64_t(spoken.codes.size()) &&
                       (i == 0 || decoded[i - 1].frame <= decoded[i].frame);
        }
        if (!held) {
            // Failures are counted rather than asserted, so one run can show up to five bad
            // streams before it stops.
            ++failures;
            ADD_FAILURE() << name << (*name ? ": " : "") << (cut ? "a word cut by the window's edge; " : "") << "after "
                          << leading << " silent frames, " << tdtreference::describe(heard).substr(0, 120)
                          << "\n  reference: " << tdtreference::text(reference)
                          << "\n  decoded:   " << tdtreference::text(decoded);
        }
    }
    // Guards the test itself: without a cut stream the looser comparison would go unused, and with
    // half or more of them cut the exact one would cover too little.
    EXPECT_GT(cuts, 0) << "the window's edge splits a word in some streams";
    EXPECT_LT(cuts, int(kUtterances) / 2) << "and not in others that meet it";
}

}  // namespace

/*
 * Tests the second pass that decodes a loud stretch of audio again when the live decoder found no
 * word in it. Audio counted in windows of 1280 samples goes through a recogniser chunk by chunk,
 * and feedChunks gathers transcript, timings, partials and counters for the checks. Several tests
 * make the live decoder deaf in the second chunk, so that a re-decode has something to recover.
 * The settings are cached per process, so a test that changes an environment variable must forget
 * the cached values before it builds a recogniser. The last two tests call the static merge and
 * publication rules directly, without audio or models.
 */
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/MultilingualFixture.hpp"
#include "tests/support/Caught.hpp"

#include <cmath>
#include <limits>

namespace vocalith::testing {
namespace {

using testsupport::caught;
using testsupport::MultilingualFolderOptions;
using harness::ScopedEnvironmentVariable;
using testsupport::TonePiece;
using Manager = StreamingNemotronMultilingualAsrManager;

constexpr std::size_t kCs = Kit::kChunkSamples;
// Samples in one encoder frame, which the tests equate with 0.08 s. A chunk of 0.56 s is therefore
// 7 frames or 8960 samples, and the second chunk holds frames 7 to 13.
constexpr int64_t kW = 1280;

// The live decoder hears nothing in the second chunk (encoder calls with cache_len 2); a fresh
// re-decode starts at cache_len 1 and hears it. The checker is off: a re-decode is a stream of
// its own, which the checker would take for broken carried state.
MultilingualFolderOptions deafSecondChunk() {
    return {.checker = false, .deafChunks = std::pair<int64_t, int64_t>{2, 3}};
}

// A constant 0.1 (loud, yet no tone class) over whole windows [from, to) of `frames` windows of silence.
std::vector<float> loudWindows(int64_t frames, int64_t from, int64_t to) {
    std::vector<float> audio(static_cast<std::size_t>(frames * kW), 0.0f);
    // A constant signal has an RMS equal to its own value, so 0.1 lies far above the default
    // threshold of 0.0025 and the window counts as loud.
    for (int64_t i = from * kW; i < to * kW; ++i) audio[static_cast<std::size_t>(i)] = 0.1f;
    return audio;
}

// What one pass over the audio produced. The counters are a snapshot from before finish, while
// text, timings and partials also include what finish adds.
struct Feed {
    std::string text;
    std::vector<TokenTiming> timings;
    std::vector<std::string> partials;
    Manager::Statistics stats;
};

// Feeds chunk by chunk, then finishes.
Feed feedChunks(Manager& m, const std::vector<float>& audio) {
    Feed f;
    // The callback writes into the local f by reference, so it has to be taken off again before
    // this function returns; a later delivery would otherwise write through a dead reference.
    m.setPartialCallback([&](const std::string& t) { f.partials.push_back(t); });
    // Each call hands over at most one chunk, so a partial can be matched to the chunk that caused
    // it. The min keeps the last piece from running past the end of the audio.
    for (std::size_t at = 0; at < audio.size(); at += kCs)
        m.process(std::span<const float>(audio).subspan(at, std::min(kCs, audio.size() - at)));
    // Taken before finish, so a span that finish itself closes is not counted here. A test that
    // needs that figure asks the manager again afterwards.
    f.stats = m.statistics();
    auto [text, timings] = m.finishWithTokenTimings();
    f.text = text;
    f.timings = timings;
    m.setPartialCallback({});
    return f;
}

TEST_F(MultilingualTest, RescueSettingsAreReadOncePerProcess) {
    struct Case {
        std::optional<std::string> threshold, disable;
        float expectedThreshold;
        bool active;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A threshold has to parse as a whole: trailing letters or a leading space fall back to
    // 0.0025, whereas the hexadecimal 0x1p-8 is accepted as 1/256 = 0.00390625. Zero, a negative
    // value and NaN are kept as given and switch the rescue off. In the second variable NO, False
    // and 0 leave the rescue on, so case does not matter.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 0.0025f, true}, {"0", std::nullopt, 0.0f, false},
        {"-1", std::nullopt, -1.0f, false},          {"nan", std::nullopt, nan, false},
        {"letters", std::nullopt, 0.0025f, true},    {"0.01x", std::nullopt, 0.0025f, true},
        {" 0.01", std::nullopt, 0.0025f, true},      {"0x1p-8", std::nullopt, 0.00390625f, true},
        {"0.5", std::nullopt, 0.5f, true},           {std::nullopt, "NO", 0.0025f, true},
        {std::nullopt, "False", 0.0025f, true},      {std::nullopt, "0", 0.0025f, true},
        {std::nullopt, "1", 0.0025f, false},         {std::nullopt, "yes", 0.0025f, false},
        {std::nullopt, "true", 0.0025f, false},      {std::nullopt, "", 0.0025f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold.value_or("-") + " / " + c.disable.value_or("-"));
        std::optional<ScopedEnvironmentVariable> t, d;
        if (c.threshold) t.emplace(MultilingualEnvironment::rescueRmsThresholdVariable, c.threshold->c_str());
        if (c.disable) d.emplace(MultilingualEnvironment::disableBlankRescueVariable, c.disable->c_str());
        // Without this the row would be judged by the values an earlier row or test left in the
        // cache.
        MultilingualEnvironment::resetProcessSettings();
        const float threshold = MultilingualEnvironment::rescueRmsThreshold();
        // NaN compares unequal to itself, so EXPECT_EQ would fail even on the right answer.
        if (std::isnan(c.expectedThreshold))
            EXPECT_TRUE(std::isnan(threshold));
        else
            EXPECT_EQ(threshold, c.expectedThreshold);
        EXPECT_EQ(Manager::rescueActive(), c.active);
        // Read once: a later change does not count until the settings are forgotten.
        ScopedEnvironmentVariable later(MultilingualEnvironment::disableBlankRescueVariable, "1");
        // This has force in the rows where the rescue is on; where it is already off, the new
        // value could not change the answer.
        EXPECT_EQ(Manager::rescueActive(), c.active);
    }
}

TEST_F(MultilingualTest, PartialsGoOutOncePerChunkOnlyWhileRescueIsActive) {
    // alpha in chunk 0, a language tag alone in chunk 1 (same text), nothing in chunk 2.
    const auto audio = samples({{0, 0.16}, {12, 0.80}}, 1.68);
    for (bool active : {true, false}) {
        SCOPED_TRACE(active ? "rescue on" : "rescue off");
        std::optional<ScopedEnvironmentVariable> off;
        if (!active) off.emplace(MultilingualEnvironment::rescueRmsThresholdVariable, "0");
        // Has to come after the variable is set and before the recogniser is built, so that this
        // pass runs with its own threshold.
        MultilingualEnvironment::resetProcessSettings();
        auto m = recogniser();
        const Feed first = feedChunks(*m, audio);
        EXPECT_EQ(first.text, "alpha");
        // On: one callback per distinct text, none for the final equal one. Off: the whole text at
        // every chunk that emitted.
        const std::vector<std::string> expected =
            active ? std::vector<std::string>{"alpha"} : std::vector<std::string>{"alpha", "alpha"};
        EXPECT_EQ(first.partials, expected);
        // Three chunks of 7 frames take the cursor to 21. With the rescue off it does not move.
        EXPECT_EQ(m->rescueFrameCursor(), active ? 21 : 0);
        // After a reset the same text is delivered again.
        m->reset();
        EXPECT_EQ(m->rescueFrameCursor(), 0);
        // With the rescue on, a partial equal to the last one delivered is held back. The reset
        // must forget that text too, or the second pass would deliver no "alpha".
        const Feed second = feedChunks(*m, audio);
        EXPECT_EQ(second.partials, first.partials);
    }
}

TEST_F(MultilingualTest, ABlankLoudSpanIsDecodedAgainAndMergedAtItsTime) {
    struct Case {
        std::string label;
        MultilingualFolderOptions options;
        std::vector<float> audio;
        std::string text;
        // A span counts as detected once it is decoded again, and as rescued when that gave words
        // to merge. A language tag alone therefore gives 1 and 0.
        int64_t detected, rescued;
        std::string logLine;
    };
    // Frames 10 and 11 loud after quiet 7-9: the span's audio is frames 7-13.
    auto tone = samples({{0, 0.80}}, 1.68);
    // With frames 10 to 12 loud the span grows by one frame to 7-14. That is 8 × 1280 = 10,240
    // samples or 0.64 s, more than one chunk of 8960 samples can hold.
    auto threeLoud = samples({{0, 0.80, 0.24}}, 1.68);
    const std::vector<Case> cases = {
        {"live decoder deaf: rescued", deafSecondChunk(), tone, "alpha", 1, 1,
         "Blank-span rescue recovered 1 token(s) from a 0.56s span at frame 7"},
        {"three loud windows: 10,240 samples in three chunks", deafSecondChunk(), threeLoud, "alpha", 1, 1,
         "Blank-span rescue recovered 1 token(s) from a 0.64s span at frame 7"},
        {"live decoder hears it: no re-decode", {.checker = false}, tone, "alpha", 0, 0, ""},
        {"one loud window: dropped", deafSecondChunk(), loudWindows(21, 10, 11), "", 0, 0, ""},
        {"a language tag alone: nothing merged", deafSecondChunk(), samples({{12, 0.80}}, 1.68), "", 1, 0,
         "Blank-span rescue found no lexical content in a 0.56s span at frame 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The log is shared by the rows, so it is emptied here to make the line counts below
        // belong to one row.
        log_->clear();
        auto m = recogniser(c.options);
        const Feed f = feedChunks(*m, c.audio);
        EXPECT_EQ(f.text, c.text);
        EXPECT_EQ(f.stats.detectedBlankSpanCount, c.detected);
        EXPECT_EQ(f.stats.blankRescueCount, c.rescued);
        // The re-decode's chunks are not the stream's.
        EXPECT_EQ(f.stats.chunkCount, 3);
        // The expected start is in stream time. The span begins at frame 7 and the word lies 3
        // frames into it, so 7 + 3 = 10 gives 0.80 s; a time relative to the span would be 0.24 s.
        if (!c.text.empty()) {
            ASSERT_EQ(f.timings.size(), 1u);
            EXPECT_EQ(f.timings[0].startTime, 0.08 * 10);
        }
        if (!c.logLine.empty()) {
            EXPECT_EQ(linesStartingWith(c.logLine), 1);
        }
        if (c.detected == 0) {
            EXPECT_EQ(linesStartingWith("Blank-span rescue"), 0);
        }
    }
}

TEST_F(MultilingualTest, ALiveWordAtTheWindowsEndMakesASpanNotBlank) {
    // Loud frames 7-8 without a tone class (the live decoder rightly finds nothing), closed at
    // frame 10; the live word at frame 12 or 13 lies in the blank-test window up to (8 + 5) × 0.08.
    struct Case {
        double wordStart;
        int64_t detected;
    };
    // The word at 1.04 s sits exactly on the bound, 13 × 0.08, and still counts as inside, so
    // nothing is decoded again. At 1.20 s, frame 15, it lies outside: the span is decoded again,
    // no word is found and the text stays as it was.
    for (const auto& c : {Case{0.96, 0}, Case{1.04, 0}, Case{1.20, 1}}) {
        SCOPED_TRACE(c.wordStart);
        auto audio = samples({{0, c.wordStart}}, 1.68);
        std::fill(audio.begin() + 7 * kW, audio.begin() + 9 * kW, 0.1f);
        auto m = recogniser({.checker = false});
        const Feed f = feedChunks(*m, audio);
        EXPECT_EQ(f.text, "alpha");
        EXPECT_EQ(f.stats.detectedBlankSpanCount, c.detected);
    }
}

TEST_F(MultilingualTest, RescuedTokensLandBetweenTheLiveOnes) {
    // Live: alpha (frame 2), [deaf chunk: bravo at 10], charlie (frame 16).
    auto m = recogniser(deafSecondChunk());
    // The word bravo fills frames 10 and 11, and the quiet frames 12 and 13 close its span inside
    // the second chunk. That is why the rescued word can already appear in that chunk's partial.
    const Feed f = feedChunks(*m, samples({{0, 0.16}, {1, 0.80}, {2, 1.28}}, 1.68));
    EXPECT_EQ(f.text, "alpha bravo charlie");
    ASSERT_EQ(f.timings.size(), 3u);
    EXPECT_EQ(f.timings[1].startTime, 0.08 * 10);
    // Partial after chunk 1 already holds the rescued word.
    EXPECT_EQ(f.partials, (std::vector<std::string>{"alpha", "alpha bravo", "alpha bravo charlie"}));
}

TEST_F(MultilingualTest, FinishClosesAnOpenSpan) {
    // Loud frames 12-13 end the second chunk: the span is still open when finish comes.
    auto m = recogniser(deafSecondChunk());
    auto audio = samples({{0, 0.96}}, 1.12);
    const Feed f = feedChunks(*m, audio);
    EXPECT_EQ(f.text, "alpha");
    // Asked of the manager and not of f.stats, because this span is closed by finish, after the
    // snapshot was taken.
    EXPECT_EQ(m->statistics().blankRescueCount, 1);
    // The first chunk's empty text is a text not delivered yet.
    EXPECT_EQ(f.partials, (std::vector<std::string>{"", "alpha"}));
}

TEST_F(MultilingualTest, AnOverflowedSpanIsNeverDecodedAgainAndShowsTheWholeTranscript) {
    // 30 loud chunks: the span passes 240,000 samples and stays open.
    auto m = recogniser({.checker = false});
    // 210 windows of 1280 samples make 268,800, which is beyond the limit, and no quiet window
    // ever comes to close the span.
    const Feed f = feedChunks(*m, loudWindows(7 * 30, 0, 7 * 30));
    EXPECT_EQ(f.text, "");
    EXPECT_EQ(f.stats.detectedBlankSpanCount, 0);
    // The log also covers finish, which the counters above do not, so this shows that closing the
    // stream does not start a re-decode either.
    EXPECT_EQ(linesStartingWith("Blank-span rescue"), 0);
}

TEST_F(MultilingualTest, AFailedReDecodeLeavesTheLiveTranscriptAndIsNotRepeated) {
    const auto audio = samples({{0, 0.16}, {1, 0.80}}, 1.12);
    // Encoder calls: warm-up 1, chunk 0 2, chunk 1 3, the re-decode's first chunk 4.
    auto m = recogniser(
        {.checker = false, .deafChunks = std::pair<int64_t, int64_t>{2, 3}, .failingPrediction = {{"encoder", 4}}});
    m->process(std::span<const float>(audio).first(kCs));
    EXPECT_TRUE(caught<coreml::MLModelError>([&] { m->process(std::span<const float>(audio).subspan(kCs)); }));
    EXPECT_EQ(m->getPartialTranscript(), "alpha");
    // The cursor stands at 2 × 7 = 14 although the re-decode failed. Had it stayed behind, the
    // retry would meet the same span and decode it again.
    EXPECT_EQ(m->rescueFrameCursor(), 14);
    EXPECT_EQ(m->processedChunks(), 2);
    EXPECT_EQ(m->absoluteFrameBase(), 14);
    EXPECT_EQ(m->audioBufferCount() - m->audioBufferOffset(), 0u);
    retry(*m);
    // The word bravo stays out for good: its one re-decode failed, and neither the retry nor
    // finish makes another.
    EXPECT_EQ(m->finish(), "alpha");
}

TEST(MultilingualRescueRulesTest, MergeInsertsAtTheFirstRescuedStart) {
    // Tags stand among the ids but have no timing entry, so the two lists differ in length. The
    // merge needs this set to tell which ids to step over when it matches ids to timings.
    const std::set<int64_t> tags{1, 2};
    const auto timing = [](int64_t id, double start) { return TokenTiming{"x", id, start, start + 0.08, 1.0f}; };
    struct Case {
        std::string label;
        std::vector<int64_t> liveIds;
        std::vector<TokenTiming> liveTimings;
        std::vector<TokenTiming> rescuedTimings;
        std::vector<int64_t> ids;
        std::vector<int64_t> timingIds;
    };
    // A live word that starts no later than the first rescued one stays in front. In "between",
    // 0.4 is before 0.8 and 1.2 after it, so 50 goes in the middle. With no rescued timing the
    // span start of 0.56 takes its place: 10 at 0.4 stays before 50, 11 at 1.2 follows, and 50
    // gets no timing.
    const std::vector<Case> cases = {
        {"empty", {}, {}, {timing(50, 0.8)}, {50}, {50}},
        {"only a tag", {2}, {}, {timing(50, 0.8)}, {2, 50}, {50}},
        {"between", {10, 11}, {timing(10, 0.4), timing(11, 1.2)}, {timing(50, 0.8)}, {10, 50, 11}, {10, 50, 11}},
        {"equal start stays first",
         {10, 11},
         {timing(10, 0.8), timing(11, 1.2)},
         {timing(50, 0.8)},
         {10, 50, 11},
         {10, 50, 11}},
        {"tag after the passed word stays in front",
         {10, 1, 11},
         {timing(10, 0.4), timing(11, 1.2)},
         {timing(50, 0.8)},
         {10, 1, 50, 11},
         {10, 50, 11}},
        {"no rescued timing: span start", {10, 11}, {timing(10, 0.4), timing(11, 1.2)}, {}, {10, 50, 11}, {10, 11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto merged = Manager::mergeRescuedTokens(c.liveIds, c.liveTimings, {50}, c.rescuedTimings, tags, 0.56);
        EXPECT_EQ(merged.ids, c.ids);
        std::vector<int64_t> timingIds;
        for (const auto& t : merged.timings) timingIds.push_back(t.tokenId);
        EXPECT_EQ(timingIds, c.timingIds);
    }
}

TEST(MultilingualRescueRulesTest, PartialsStopBeforeWhatARescueCouldChange) {
    const std::set<int64_t> tags{1};
    const auto timing = [](const char* piece, int64_t id, double start) {
        return TokenTiming{piece, id, start, start + 0.08, 1.0f};
    };
    // Id 1 is the tag and has no timing; the other three match the timings below one to one.
    const std::vector<int64_t> ids{1, 10, 11, 12};
    const std::vector<TokenTiming> timings{timing("\u2581a", 10, 0.16), timing("\u2581b", 11, 0.56),
                                           timing("\u2581c", 12, 1.20)};
    using Span = Manager::OpenSpan;
    struct Case {
        std::string label;
        std::optional<Span> span;
        // Counts just when no span is open. The rows with a span pass 99 or 0, which would keep or
        // cut everything if they were used.
        int64_t nextStart;
        std::vector<int64_t> expected;
    };
    // Frame 7 is 0.56 s, and b, which starts exactly there, is still published, since a rescued
    // word with an equal start would go after it. The inclusive bound is 10 + 5 = frame 15, or
    // 1.20 s, where c starts, so that span is not blank. An overflowed span is not decoded again,
    // so nothing has to be held back.
    const std::vector<Case> cases = {
        {"no span: cut at the pre-roll start", std::nullopt, 7, {1, 10, 11}},
        {"no span, everything before", std::nullopt, 20, ids},
        {"no span, nothing before but the tag", std::nullopt, 1, {1}},
        {"open span, blank: cut at its audio start", Span{20, 21, 6, false}, 99, {1, 10, 11}},
        {"open span with a live word in its window", Span{14, 15, 3, false}, 0, ids},
        {"window bound inclusive", Span{8, 10, 0, false}, 0, ids},
        {"overflowed span", Span{3, 4, 3, true}, 0, ids},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Manager::partialPublicationTokenIds(ids, timings, tags, c.span, c.nextStart), c.expected);
    }
}

}  // namespace
}  // namespace vocalith::testing

/*
 * Checks the planning and audio steps that let a long LuxTTS text be spoken in several spans. On
 * the text side it covers deciding whether one pass is enough, sizing and cutting spans, and
 * counting the pauses the text justifies. On the audio side it covers finding speech runs,
 * counting the pauses inside them, trimming to the speech and crossfading pieces together. The
 * functions are called with plain values and keep no state between tests, so each table can be
 * read alone.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsContinuation.hpp"
#include "tools/harness/Signals.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace Plan = vocalith::LuxTtsContinuation;
using Ids = std::vector<std::int64_t>;

// Ids of the continuation tests: 1 a space, 2 a comma, 3 a full stop, 10 and up letters.
const Plan::TokenSet kLuxPlanPauses{2, 3};
// Holds both pause ids as well as the space. A span's tail is skipped by this set, while pauses
// are counted by the smaller one, so a pause id missing here would hide the end of a span.
const Plan::TokenSet kLuxPlanBoundaries{1, 2, 3};

std::vector<std::size_t> luxLengths(const std::vector<Ids>& spans) {
    std::vector<std::size_t> lengths;
    for (const auto& span : spans) lengths.push_back(span.size());
    return lengths;
}

// The first table asks whether a text fits in one pass, the second how many tokens a continuation
// span may hold. Both derive frames per text token from prompt frames ÷ prompt tokens ÷ speed.
TEST(LuxTtsContinuation, SinglePassLimitsAndSpanSize) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::int64_t text, frames, promptTokens;
        double speed;
        // 102 text tokens are the most that fit: 103 fails even with a prompt of 0 frames. A zero
        // or NaN speed, or a prompt without tokens, does not stop a short text from fitting.
        bool fits;
    } fitCases[] = {
        {100, 469, 60, 1.0, false},  // 469 + ⌈469 ÷ 60 × 100⌉ = 1251 frames
        {102, 469, 100, 1.0, true},  // 469 + 479 = 948, 479 generated
        {103, 469, 100, 1.0, false}, {103, 0, 1, 1.0, false},
        {50, 469, 206, 1.0, false},                               // 50 + 206 + 1 > 256
        {50, 469, 205, 1.0, true},   {100, 200, 20, 1.0, false},  // 1200 frames
        {60, 200, 20, 1.0, false},                                // 800 frames, 600 generated
        {0, 0, 5, 1.0, true},        {10, 469, 0, 1.0, true},
        {10, 469, 60, 0.0, true},    {10, 469, 60, std::numeric_limits<double>::quiet_NaN(), true},
        {10, 469, 60, 1e-30, false}, {10, 469, 60, inf, true},
    };
    for (const auto& c : fitCases)
        EXPECT_EQ(Plan::fitsSinglePass(c.text, c.frames, c.promptTokens, c.speed), c.fits)
            << c.text << " " << c.frames << " " << c.promptTokens << " " << c.speed;

    const struct {
        std::int64_t frames, promptTokens;
        double speed;
        // With 469 frames over 60 tokens, 59 tokens need 462 frames, but 60 need 469, one over the
        // budget of 468. The token shape also counts: 250 prompt tokens leave 256 − 250 − 1 = 5.
        // The result stays between 1 and 102 whatever the rate, so a caller cutting spans always
        // moves forward.
        std::int64_t most;
    } spanCases[] = {
        {469, 60, 1.0, 59},  {469, 60, 2.0, 102} /* 119 fit */,
        {469, 250, 1.0, 5},  {469, 255, 1.0, 1},
        {0, 60, 1.0, 102},   {469, 60, 0.0, 102},
        {469, 60, 1e-30, 1}, {469, 60, inf, 102},
        {469, 0, 1.0, 102},  {9000, 1, 1.0, 1},
    };
    for (const auto& c : spanCases)
        EXPECT_EQ(Plan::maxSpanTokens(c.frames, c.promptTokens, c.speed), c.most)
            << c.frames << " " << c.promptTokens << " " << c.speed;
}

// The number of spans is the token count divided by the maximum, rounded up, and the ends aim at
// equal shares. Ten tokens with a maximum of 4 give 3 spans with ideal ends 3.33 and 6.67, rounded
// to 3 and 7.
TEST(LuxTtsContinuation, ChunksAreBalancedAndEndAtBoundaries) {
    const Ids letters{10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    Ids spaced = letters;
    spaced[3] = 1;
    Ids hundred(100, 10);
    // Puts a space at indexes 4, 9, … 99. The one at 49 ends a word exactly at the ideal cut of
    // 50, so both spans get 50 tokens.
    for (std::size_t i = 4; i < 100; i += 5) hundred[i] = 1;
    const struct {
        const char* name;
        Ids tokens;
        std::int64_t most;
        std::vector<std::size_t> lengths;
    } cases[] = {
        {"no tokens", {}, 4, {}},
        {"within the maximum", letters, 10, {10}},
        {"ideal ends 3 and 7", letters, 4, {3, 4, 3}},
        {"a space after the third letter", spaced, 4, {4, 3, 3}},
        {"one token per span", letters, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"two spans of words", hundred, 59, {50, 50}},
    };
    for (const auto& c : cases) {
        const auto spans = Plan::chunks(c.tokens, c.most, kLuxPlanBoundaries);
        EXPECT_EQ(luxLengths(spans), c.lengths) << c.name;
        // Joining the spans must give back the input: a cut may not drop, repeat or reorder a
        // token, not even the space it falls on.
        Ids joined;
        for (const auto& span : spans) joined.insert(joined.end(), span.begin(), span.end());
        EXPECT_EQ(joined, c.tokens) << c.name;
    }
    // Boundaries after index 3 and index 5: ends 4 and 6 lie 1 from the ideal 5; the earlier wins.
    const Ids tie{10, 11, 12, 1, 14, 1, 16, 17};
    EXPECT_EQ(Plan::nearestBoundaryEnd(tie, 1, 5, 8, 1, kLuxPlanBoundaries), 4);
    // Without a candidate the ideal is raised to the minimum, then lowered to the maximum.
    EXPECT_EQ(Plan::nearestBoundaryEnd(letters, 6, 3, 8, 1, kLuxPlanBoundaries), 6);
    EXPECT_EQ(Plan::nearestBoundaryEnd(letters, 2, 9, 7, 1, kLuxPlanBoundaries), 7);
}

// Boundary tokens at the end of the span are skipped first, and only the pause ids before them
// count. In {10, 2, 11, 2, 1} the last comma and space go, which leaves one expected pause, and
// the skipped comma makes the span end with a pause.
TEST(LuxTtsContinuation, PausesTheTextCallsFor) {
    const struct {
        const char* name;
        Ids span;
        std::int64_t expected;
        bool endsWithPause;
    } cases[] = {
        {"comma and space at the end", {10, 2, 11, 2, 1}, 1, true},
        {"a word at the end", {10, 2, 11, 3, 12}, 2, false},
        {"full stop at the end", {10, 2, 11, 3}, 1, true},
        {"spaces only", {1, 1}, 0, false},
        {"punctuation only", {2, 3, 1}, 0, true},
        {"empty", {}, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Plan::expectedPauseCount(c.span, kLuxPlanPauses, kLuxPlanBoundaries), c.expected) << c.name;
        EXPECT_EQ(Plan::endsWithPausePunctuation(c.span, kLuxPlanPauses, kLuxPlanBoundaries), c.endsWithPause)
            << c.name;
    }
}

// Positions are character index ÷ character count, not byte offsets. Brackets, quotes, an ellipsis
// character and a run of three or more full stops each give one position; one or two full stops
// give none.
TEST(LuxTtsContinuation, PausePositionsOfTheRawText) {
    const struct {
        std::string text;
        std::vector<double> positions;
    } cases[] = {
        // 14 characters: "..." at 4, "(" at 8, ")" at 13.
        {"word... (word)", {4.0 / 14.0, 8.0 / 14.0, 13.0 / 14.0}},
        {"a. b.. c", {}},
        {"\u00ABhi\u00BB \u2026 \"x\"", {0.0, 3.0 / 10.0, 5.0 / 10.0, 7.0 / 10.0, 9.0 / 10.0}},
        {"....", {0.0}},
        // A letter with a combining mark is one character.
        {"e\u0301[", {0.5}},
        {"", {}},
    };
    for (const auto& c : cases) {
        const auto positions = Plan::textPausePositions(c.text);
        // The sizes must agree before the loop, which indexes the expected list by the actual
        // one's length.
        ASSERT_EQ(positions.size(), c.positions.size()) << c.text;
        for (std::size_t i = 0; i < positions.size(); ++i) EXPECT_DOUBLE_EQ(positions[i], c.positions[i]) << c.text;
    }
}

TEST(LuxTtsContinuation, AllowancesGoToTheSpanHoldingEachPosition) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        Ids lengths;
        std::vector<double> positions;
        // Positions outside the range are kept, not dropped: NaN and −1 count for the first span,
        // 1.0 and 7.0 for the last. When the lengths add up to 0 no span gets an allowance.
        Ids allowances;
    } cases[] = {
        {{40, 40, 20}, {0.5}, {0, 1, 0}},
        {{40, 40, 20}, {0.99}, {0, 0, 1}},
        {{40, 40, 20}, {1.0}, {0, 0, 1}},
        {{40, 40, 20}, {0.0, 0.39, 0.4, 0.8}, {2, 1, 1}},
        {{40}, {0.1, 0.9}, {2}},
        {{0, 0}, {0.5}, {0, 0}},
        {{}, {0.5}, {}},
        {{40, 40, 20}, {nan, 7.0, -1.0}, {2, 0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(Plan::spanPauseAllowances(c.lengths, c.positions), c.allowances);
}

std::vector<float> luxTones(const std::vector<std::pair<double, double>>& pieces) {
    // (seconds, amplitude) pieces of a 300 Hz tone at 48 kHz, silence for amplitude 0.
    std::vector<float> samples;
    for (const auto& [seconds, amplitude] : pieces) {
        // Adding 0.5 rounds to the nearest sample. Plain truncation could lose one where the
        // product falls just under a whole number, and shift a piece off the 10 ms window grid.
        const auto n = static_cast<std::size_t>(seconds * 48000.0 + 0.5);
        const auto tone = harness::sine(300.0, 48000.0, n, amplitude);
        samples.insert(samples.end(), tone.begin(), tone.end());
    }
    return samples;
}

TEST(LuxTtsContinuation, SpeechRunsAndSpuriousPauses) {
    const struct {
        const char* name;
        std::vector<float> samples;
        // Pairs of window indexes, the end not included. At 480 samples a window lasts 10 ms, so a
        // tone from 0.3 s to 0.5 s is {30, 50}.
        std::vector<std::pair<std::int64_t, std::int64_t>> runs;
        // Counts only gaps between two runs, never the silence before the first or after the last.
        // A gap of 100 ms counts; one of 50 ms splits the runs but is too short to be a pause.
        std::int64_t pauses;
    } cases[] = {
        {"silence", std::vector<float>(48000, 0.0f), {}, 0},
        {"tones 100 ms apart",
         luxTones({{0.3, 0}, {0.2, 0.5}, {0.1, 0}, {0.2, 0.5}, {0.3, 0}}),
         {{30, 50}, {60, 80}},
         1},
        {"tones 50 ms apart",
         luxTones({{0.3, 0}, {0.2, 0.5}, {0.05, 0}, {0.2, 0.5}, {0.3, 0}}),
         {{30, 50}, {55, 75}},
         0},
        {"a 30 ms click", luxTones({{0.5, 0}, {0.03, 0.9}, {0.5, 0}}), {}, 0},
        {"a 50 ms burst", luxTones({{0.5, 0}, {0.05, 0.9}, {0.5, 0}}), {{50, 55}}, 0},
        {"speech to the end", luxTones({{0.1, 0}, {0.2, 0.5}}), {{10, 30}}, 0},
        // 45 dB under a 0.5 peak is an amplitude of about 0.0028: 0.004 is speech, 0.002 is not.
        {"quiet speech counts", luxTones({{0.2, 0.5}, {0.1, 0.0}, {0.2, 0.004}}), {{0, 20}, {30, 50}}, 1},
        {"below the floor", luxTones({{0.2, 0.5}, {0.1, 0.0}, {0.2, 0.002}}), {{0, 20}}, 0},
    };
    for (const auto& c : cases) {
        const auto speech = Plan::speechRuns(c.samples, 48000);
        EXPECT_EQ(speech.windowSamples, 480) << c.name;
        EXPECT_EQ(speech.runs, c.runs) << c.name;
        EXPECT_EQ(Plan::innerPauseCount(speech, 48000), c.pauses) << c.name;
    }
    // A hundredth of a rate of 50 is less than one sample, so the window is raised to 1; a window
    // of 0 could never advance.
    EXPECT_EQ(Plan::speechRuns(std::vector<float>(50, 1.0f), 50).windowSamples, 1);
    EXPECT_TRUE(Plan::speechRuns(std::vector<float>(100, 1.0f), 0).runs.empty());
    EXPECT_TRUE(Plan::speechRuns(std::vector<float>(100, 1.0f), 48000).runs.empty());  // under one window
    // NaN samples must read as no speech instead of spreading into the peak and the threshold
    // derived from it.
    EXPECT_TRUE(Plan::speechRuns(std::vector<float>(4800, std::nanf("")), 48000).runs.empty());
}

// The first run starts at 10 × 480 = 4800 and the last ends at 60 × 480 = 28800. 30 ms at 48 kHz
// are 1440 samples, which gives 3360 and 30240. A side that is not trimmed keeps the edge of the
// audio, and the gap between the runs stays.
TEST(LuxTtsContinuation, SlicesKeep30MillisecondsAroundSpeech) {
    const Plan::SpeechRuns speech{{{10, 30}, {40, 60}}, 480};
    const struct {
        bool leading, trailing;
        std::pair<std::int64_t, std::int64_t> range;
    } cases[] = {
        {false, false, {0, 48000}},
        {true, false, {4800 - 1440, 48000}},
        {false, true, {0, 28800 + 1440}},
        {true, true, {3360, 30240}},
    };
    for (const auto& c : cases) EXPECT_EQ(Plan::speechSlice(speech, 48000, 48000, c.leading, c.trailing), c.range);
    // The margins would reach from 480 − 1440 to 2400 + 1440, so both ends are clamped to the 2000
    // samples there are.
    EXPECT_EQ(Plan::speechSlice({{{1, 5}}, 480}, 2000, 48000, true, true),
              (std::pair<std::int64_t, std::int64_t>{0, 2000}));
    // Without speech there is nothing to trim to, and the whole audio is kept.
    EXPECT_EQ(Plan::speechSlice({}, 700, 48000, true, true), (std::pair<std::int64_t, std::int64_t>{0, 700}));
}

// The piece's first samples are mixed into the output's last ones, so the result is shorter than
// the two together by the overlap. The new sample's weight rises from 0 to 1 over the overlap, as
// i ÷ (n − 1).
TEST(LuxTtsContinuation, CrossfadeOverlapsTheTail) {
    std::vector<float> output(3000, 1.0f);
    const std::vector<float> piece(2000, 0.0f);
    Plan::appendWithCrossfade(piece, output, 1440);
    ASSERT_EQ(output.size(), 3000u + 2000u - 1440u);
    EXPECT_EQ(output[3000 - 1441], 1.0f);
    EXPECT_EQ(output[3000 - 1440], 1.0f);  // the first overlapped sample keeps the old value
    // This is overlapped sample 720 of 0 to 1439, so the piece of zeros has weight 720 ÷ 1439
    // here.
    EXPECT_FLOAT_EQ(output[3000 - 720], 1.0f - 720.0f / 1439.0f);
    EXPECT_EQ(output[2999], 0.0f);  // the last takes the new one
    EXPECT_EQ(output.back(), 0.0f);

    // An overlap of one sample cannot use i ÷ (n − 1) and takes the mean instead: 2 and 4 give 3.
    // The overlap is also bounded by both lengths, so a request for 4 with a piece of two samples
    // mixes only two.
    const struct {
        const char* name;
        std::vector<float> output, piece;
        std::int64_t crossfade;
        std::vector<float> expected;
    } cases[] = {
        {"into nothing", {}, {1, 2}, 4, {1, 2}},
        {"nothing appended", {1, 2}, {}, 4, {1, 2}},
        {"no crossfade", {1, 2}, {3, 4}, 0, {1, 2, 3, 4}},
        {"one sample", {1, 2}, {4, 5}, 1, {1, 3, 5}},
        {"the shorter piece bounds it", {0, 0, 0, 0}, {3, 6}, 4, {0, 0, 0, 6}},
    };
    for (const auto& c : cases) {
        // The function changes its output argument in place, so it works on a copy and the table
        // stays const.
        std::vector<float> out = c.output;
        Plan::appendWithCrossfade(c.piece, out, c.crossfade);
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

}  // namespace

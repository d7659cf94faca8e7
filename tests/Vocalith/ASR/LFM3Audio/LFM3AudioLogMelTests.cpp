/*
 * Checks the log-mel front end against an independent double-precision reference and its streamed
 * form against its offline form. Seeded signals go through both, and the results meet in
 * band-major buffers of 128 values per frame, so a cell is found at band × frames + frame. Frames
 * span 400 samples and start 160 apart. The offline call pads the tail to a whole hop, while a
 * stream holds its tail back until a push marked as the last.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioLogMel.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <vector>

using namespace vocalith;

namespace {

// Two tones plus a little noise, repeatable for a given seed. The generator wraps modulo 2^32; its
// top 24 bits divided by 2^24 give a value in [0, 1), so the sum stays within 0.4 + 0.2 + 0.025 =
// 0.625 of zero.
std::vector<float> melSignal(std::size_t count, std::uint32_t seed = 7) {
    std::vector<float> out(count);
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = double(state >> 8) / double(1u << 24) - 0.5;
        const double t = double(i) / 16000.0;
        out[i] = float(0.4 * std::sin(2 * std::numbers::pi * 440.0 * t) +
                       0.2 * std::sin(2 * std::numbers::pi * 3100.0 * t) + 0.05 * noise);
    }
    return out;
}

// Slaney's scale written out afresh from its definition: linear to 1 kHz, then 27 steps per ln 6.4.
double melReferenceMel(double hz) { return hz < 1000 ? 3 * hz / 200 : 15 + std::log(hz / 1000) * 27 / std::log(6.4); }
// Inverse of melReferenceMel. The linear and logarithmic branches meet at 1000 Hz, which is 15 mel
// by either formula.
double melReferenceHz(double mel) {
    return mel < 15 ? 200 * mel / 3 : 1000 * std::exp((mel - 15) * std::log(6.4) / 27);
}

// Builds 128 rows of 201 weights from 130 points evenly spaced in mel from 0 to 8000 Hz. Band m
// rises from point m to m + 1 and falls to m + 2, so neighbouring triangles overlap.
std::vector<double> melReferenceFilters() {
    std::vector<double> points(130), filters(128 * 201);
    for (int j = 0; j < 130; ++j) points[std::size_t(j)] = melReferenceHz(melReferenceMel(8000) * j / 129.0);
    for (int m = 0; m < 128; ++m)
        for (int l = 0; l < 201; ++l) {
            // Bins lie 16000 / 400 = 40 Hz apart, so bin 200 is 8000 Hz. The smaller of the two
            // slopes is the triangle, cut at zero outside it, and 2 / (hi - lo) gives it unit
            // area.
            const double g = 40.0 * l, lo = points[std::size_t(m)], ce = points[std::size_t(m + 1)],
                         hi = points[std::size_t(m + 2)];
            const double tri = std::max(0.0, std::min((g - lo) / (ce - lo), (hi - g) / (hi - ce)));
            filters[std::size_t(m * 201 + l)] = tri * 2 / (hi - lo);
        }
    return filters;
}

// Band-major log-mel of every 400-sample frame by a naive DFT in double precision.
std::vector<double> melReferenceFrames(const std::vector<float>& block, std::int64_t frames) {
    // The block must already hold 400 + 160 × (frames - 1) samples, because nothing here pads or
    // checks the length.
    const auto filters = melReferenceFilters();
    std::vector<double> out(std::size_t(128 * frames));
    for (std::int64_t t = 0; t < frames; ++t) {
        std::vector<double> power(201);
        for (int k = 0; k < 201; ++k) {
            double re = 0, im = 0;
            for (int n = 0; n < 400; ++n) {
                const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 400);
                const double x = w * block[std::size_t(t * 160 + n)];
                re += x * std::cos(2 * std::numbers::pi * k * n / 400);
                im -= x * std::sin(2 * std::numbers::pi * k * n / 400);
            }
            power[std::size_t(k)] = re * re + im * im;
        }
        for (int m = 0; m < 128; ++m) {
            double energy = 0;
            for (int k = 0; k < 201; ++k) energy += filters[std::size_t(m * 201 + k)] * power[std::size_t(k)];
            // Zero energy gives minus infinity, which the maximum lifts to -12; the scaling then
            // makes the floor -12 × 0.25 + 1 = -2.
            out[std::size_t(m * frames + t)] = std::max(std::log10(energy), -12.0) * 0.25 + 1.0;
        }
    }
    return out;
}

// Pushes the samples in pieces, then ends the stream with an empty final push that releases the
// padded tail. The piece must not be zero, or the loop would never advance.
LFM3AudioMelBuffer melStreamed(const std::vector<float>& samples, std::size_t piece) {
    LFM3AudioMelStream stream;
    LFM3AudioMelBuffer all;
    for (std::size_t at = 0; at < samples.size(); at += piece) {
        const std::size_t n = std::min(piece, samples.size() - at);
        all.append(stream.push(std::span<const float>(samples.data() + at, n), false));
    }
    all.append(stream.push({}, true));
    return all;
}

// The count is one frame plus the samples beyond 400 divided by 160, rounded up: 16000 gives 15600
// / 160 = 97.5, so 98 + 1 = 99. Anything up to 400 samples, even none, still gives one frame.
TEST(LFM3AudioLogMel, OfflineFrameCountsPadToWholeHops) {
    const LFM3AudioLogMel mel;
    const struct {
        std::size_t samples;
        std::int64_t frames;
    } cases[] = {{0, 1},   {1, 1},   {399, 1},    {400, 1},    {401, 2},
                 {560, 2}, {561, 3}, {16000, 99}, {16001, 99}, {16081, 100}};
    for (const auto& c : cases) {
        const auto out = mel(melSignal(c.samples));
        EXPECT_EQ(out.frames, c.frames) << c.samples;
        EXPECT_EQ(out.data.size(), std::size_t(128 * c.frames)) << c.samples;
    }
    const auto signal = melSignal(399);
    // Unlike the call operator, frames() does not pad, so 399 samples complete no frame.
    EXPECT_EQ(mel.frames(signal.data(), signal.size()).frames, 0);
    EXPECT_EQ(mel.frames(signal.data(), 0).data.size(), 0u);
}

TEST(LFM3AudioLogMel, SilenceAndNothingSitAtTheFloor) {
    const LFM3AudioLogMel mel;
    // A constant 1e-9 is not zero, but the window sums to 200, so its strongest bin has power (200
    // × 1e-9)² = 4e-14, under the 1e-12 floor.
    for (const auto& samples : {std::vector<float>{}, std::vector<float>(1000, 0.0f), std::vector<float>(800, 1e-9f)}) {
        const auto out = mel(samples);
        ASSERT_GT(out.frames, 0);
        for (float v : out.data) ASSERT_EQ(v, -2.0f) << samples.size();
    }
    LFM3AudioMelStream empty;
    const auto last = empty.push({}, true);
    ASSERT_EQ(last.frames, 1);
    for (float v : last.data) EXPECT_EQ(v, -2.0f);
}

// The floor is on the power, not relative to the loudest value; loud input has no ceiling.
TEST(LFM3AudioLogMel, MatchesADoublePrecisionReference) {
    const LFM3AudioLogMel mel;
    for (double gain : {1.0, 3e-5, 4000.0}) {
        auto samples = melSignal(2000, 11);
        for (float& s : samples) s = float(s * gain);
        const auto out = mel(samples);
        auto padded = samples;
        // The reference reads whole frames, so it gets the padding that the offline call adds for
        // itself.
        padded.resize(std::size_t(LFM3AudioLogMel::paddedLength(2000)), 0.0f);
        const auto reference = melReferenceFrames(padded, out.frames);
        ASSERT_EQ(out.frames, 11);
        double worst = 0, highest = -3;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            worst = std::max(worst, std::abs(double(out.data[i]) - reference[i]));
            highest = std::max(highest, reference[i]);
            ASSERT_GE(out.data[i], -2.0f);
        }
        EXPECT_LT(worst, 2.9e-5) << gain;
        // A value above 3 means a log10 energy above 8, since 8 × 0.25 + 1 = 3.
        if (gain > 1000) {
            EXPECT_GT(highest, 3.0);
        }
    }
}

TEST(LFM3AudioLogMel, NonFiniteSamplesCountAsSilence) {
    const LFM3AudioLogMel mel;
    auto samples = melSignal(1200);
    auto zeroed = samples;
    // Samples 399 and 400 sit on either side of the first frame's end, and pieces of 13 make the
    // stream replace bad values across many pushes.
    for (std::size_t at : {0u, 399u, 400u, 777u}) zeroed[at] = 0.0f;
    samples[0] = std::nanf("");
    samples[399] = std::numeric_limits<float>::infinity();
    samples[400] = -std::numeric_limits<float>::infinity();
    samples[777] = -std::nanf("");
    EXPECT_TRUE(mel(samples) == mel(zeroed));
    EXPECT_TRUE(melStreamed(samples, 13) == mel(zeroed));
}

// Samples near the float range would overflow the transform's sums into infinities of both signs,
// whose meeting is NaN; every value stays a number, loud but finite.
TEST(LFM3AudioLogMel, SamplesNearTheFloatRangeGiveFiniteFrames) {
    const LFM3AudioLogMel mel;
    const float big = std::numeric_limits<float>::max();
    std::vector<float> samples(2000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 3 == 0 ? big : i % 3 == 1 ? -big : 1e30f;
    for (const auto& out : {mel(samples), melStreamed(samples, 333)})
        for (float v : out.data) {
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_GT(v, 3.0f);
        }
}

TEST(LFM3AudioLogMel, FilterBankIsSlaneyWithAreaNormalisation) {
    const LFM3AudioLogMel mel;
    const auto reference = melReferenceFilters();
    ASSERT_EQ(mel.filters().size(), reference.size());
    // The tolerance is relative for weights above 1e-3 and a fixed 1e-9 below that, where a
    // relative bound would shrink to nothing at zero weights.
    for (std::size_t i = 0; i < reference.size(); ++i)
        ASSERT_NEAR(mel.filters()[i], reference[i], 1e-6 * std::max(1e-3, reference[i])) << i;
    ASSERT_EQ(mel.basis().size(), 402u * 400u);
    // Every row over all 400 samples, the second half included.
    for (int k = 0; k < 201; ++k)
        for (int n = 0; n < 400; ++n) {
            const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 400),
                         angle = 2 * std::numbers::pi * k * n / 400;
            // The basis holds 201 windowed cosine rows first, then 201 negated sine rows, each 400
            // samples long.
            ASSERT_NEAR(mel.basis()[std::size_t(k * 400 + n)], w * std::cos(angle), 1.2e-7) << k << "/" << n;
            ASSERT_NEAR(mel.basis()[std::size_t((201 + k) * 400 + n)], -w * std::sin(angle), 1.2e-7) << k << "/" << n;
        }
    // Periodic window: sample 0 is 0, sample 200 is 1, bin 0's sine row is all zeros.
    EXPECT_EQ(mel.basis()[0], 0.0f);
    EXPECT_EQ(mel.basis()[200], 1.0f);
    // Negative and positive zero compare equal, so either sign passes.
    EXPECT_EQ(mel.basis()[201 * 400 + 200], -0.0f);
}

// Frame k is complete at 400 + 160k samples. After 880 the next would need 1040, so the last 1000
// - 640 = 360 samples come out only as one padded frame at the end, and later pushes are ignored.
TEST(LFM3AudioLogMel, OneSampleAtATimeEmitsAtFourHundredThenEveryHop) {
    LFM3AudioMelStream stream;
    const auto samples = melSignal(1000);
    std::vector<std::size_t> emittedAt;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto out = stream.push(std::span<const float>(samples.data() + i, 1), false);
        ASSERT_LE(out.frames, 1);
        if (out.frames == 1) emittedAt.push_back(i + 1);
    }
    EXPECT_EQ(emittedAt, (std::vector<std::size_t>{400, 560, 720, 880}));
    EXPECT_EQ(stream.push({}, true).frames, 1);
    EXPECT_TRUE(stream.finished());
    EXPECT_EQ(stream.push(samples, true).frames, 0);
    EXPECT_EQ(stream.push(samples, false).frames, 0);
}

TEST(LFM3AudioLogMel, StreamedPiecesEqualOfflineFramesBitForBit) {
    const LFM3AudioLogMel mel;
    // Whole blocks of frames, and one frame more, are the lengths where a block ends.
    const std::size_t block = std::size_t(LFM3AudioLogMel::blockFrames - 1) * 160 + 400;
    for (std::size_t length :
         std::vector<std::size_t>{100, 399, 400, 561, 16000, 48123, block, block + 160, 2 * block + 7})
        for (std::size_t piece : std::vector<std::size_t>{1, 7, 160, 399, 1000, 4096, 100000, block - 400, block + 1}) {
            // One-sample pieces are kept to the shorter lengths, which bounds the number of
            // pushes.
            if (piece == 1 && length > 20000) continue;
            const auto samples = melSignal(length, std::uint32_t(length));
            const auto offline = mel(samples);
            const auto streamed = melStreamed(samples, piece);
            ASSERT_EQ(streamed.frames, offline.frames) << length << "/" << piece;
            // Exact equality, with no tolerance: the way samples are cut into pieces must not
            // change any arithmetic.
            ASSERT_TRUE(streamed.data == offline.data) << length << "/" << piece;
        }
    // The final push may itself carry samples.
    const auto samples = melSignal(5000);
    LFM3AudioMelStream stream;
    auto all = stream.push(std::span<const float>(samples.data(), 1234), false);
    all.append(stream.push(std::span<const float>(samples.data() + 1234, 5000 - 1234), true));
    EXPECT_TRUE(all == mel(samples));
    EXPECT_EQ(stream.emittedFrames(), all.frames);
    EXPECT_EQ(stream.totalSamples(), 5000);
}

// Columns are a half-open range of frames. Because the data is band-major, a join has to splice
// every band, which comparing with the uncut buffer proves.
TEST(LFM3AudioLogMel, BuffersAppendAndCutByFrames) {
    const LFM3AudioLogMel mel;
    const auto whole = mel(melSignal(3000));
    auto joined = whole.columns(0, 5);
    joined.append(LFM3AudioMelBuffer{});
    EXPECT_EQ(joined.frames, 5);
    joined.append(whole.columns(5, whole.frames));
    EXPECT_TRUE(joined == whole);
    EXPECT_TRUE(whole.columns(0, whole.frames) == whole);
    const auto middle = whole.columns(3, 7);
    ASSERT_EQ(middle.frames, 4);
    // Column 1 of the cut is column 3 + 1 = 4 of the whole; the last band shows that the row
    // stride changed to 4.
    EXPECT_EQ(middle.data[127 * 4 + 1], whole.data[std::size_t(127 * whole.frames + 4)]);
    // Ranges outside the buffer are cut to it.
    EXPECT_EQ(whole.columns(-5, 2).frames, 2);
    EXPECT_EQ(whole.columns(whole.frames - 1, whole.frames + 50).frames, 1);
    EXPECT_EQ(whole.columns(9, 3).frames, 0);
    LFM3AudioMelBuffer empty;
    empty.append(whole);
    EXPECT_TRUE(empty == whole);
}

}  // namespace

/*
 * Checks the two- and three-band splitting filter in two ways: by the levels of tones sent through
 * analysis and synthesis, and sample by sample against reference filters written out here. The
 * filter works on bands of 160 samples per frame and carries memory from one frame to the next, so
 * a signal has to pass through one filter object in order. Several tests scale the bands between
 * analysis and synthesis, because an untouched split could hide errors that cancel. The remaining
 * tests cover silence, saturation, channel counts and the permitted number of bands.
 */
#include "tools/harness/Signals.hpp"
#include "tevrin/pipeline/SplittingFilter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

namespace {

using tevrin::ChannelBuffer;
using tevrin::SplittingFilter;
using harness::db;
using harness::rms;
using harness::sine;

std::vector<float> splittingNoise(std::size_t n, double amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-amplitude, amplitude);
    std::vector<float> x(n);
    for (float& v : x) v = static_cast<float>(dist(rng));
    return x;
}

// The two-band pair from its definition: y[n] = x[n-1] + a (x[n] - y[n-1]) per section, three
// sections per chain. In float it rounds as the engine must; in double it is the exact reading.
template <typename T>
struct ReferenceAllPassChain {
    std::array<double, 3> a;
    std::array<T, 3> xPrev{};
    std::array<T, 3> yPrev{};

    // Runs one sample through the three sections in series. The result depends on the stored
    // memories, so a chain must see its samples once each and in sequence, across frame borders
    // too.
    T step(T x) {
        for (std::size_t s = 0; s < 3; ++s) {
            const T y = xPrev[s] + static_cast<T>(a[s]) * (x - yPrev[s]);
            xPrev[s] = x;
            yPrev[s] = y;
            x = y;
        }
        return x;
    }
};

template <typename T>
struct ReferenceTwoBands {
    // These values are whole multiples of 1/65536 and so exact in float as well as in double; the
    // two instantiations differ only through rounding of the arithmetic.
    static constexpr std::array<double, 3> kA{0.097930908203125, 0.564300537109375, 0.8737335205078125};
    static constexpr std::array<double, 3> kB{0.3255157470703125, 0.748626708984375, 0.961456298828125};
    ReferenceAllPassChain<T> analysisA{kA}, analysisB{kB}, synthesisB{kB}, synthesisA{kA};

    // Odd samples go through chain A and even ones through chain B, which halves the rate. Where
    // the two paths agree in phase, the half difference cancels and the signal stays in low; where
    // they oppose, it moves to high.
    void analysis(std::span<const float> x, std::vector<T>& low, std::vector<T>& high) {
        low.assign(160, 0);
        high.assign(160, 0);
        for (std::size_t k = 0; k < 160; ++k) {
            const T p = analysisA.step(x[2 * k + 1]);
            const T q = analysisB.step(x[2 * k]);
            low[k] = (p + q) * static_cast<T>(0.5);
            high[k] = (p - q) * static_cast<T>(0.5);
        }
    }
    // The sum low + high gives back chain A's output and low - high chain B's, and each then
    // passes the other chain. Even and odd samples have thus both seen A and B, so with unscaled,
    // unclamped bands the output is the input with only its phase changed.
    void synthesis(std::span<const float> low, std::span<const float> high, std::vector<T>& out) {
        out.assign(320, 0);
        for (std::size_t k = 0; k < 160; ++k) {
            const T u = synthesisB.step(static_cast<T>(low[k]) + static_cast<T>(high[k]));
            const T v = synthesisA.step(static_cast<T>(low[k]) - static_cast<T>(high[k]));
            out[2 * k] = std::clamp<T>(v, -32768, 32767);
            out[2 * k + 1] = std::clamp<T>(u, -32768, 32767);
        }
    }
};

// The three-band bank in double over the whole signal at once: negative indices of a frame read
// the previous frames' samples directly, with no frame memory in between.
class ReferenceThreeBands {
public:
    // Band b of frame t at sample n, from the 480-sample frames of x.
    std::vector<std::array<std::vector<double>, 3>> analysis(const std::vector<float>& x) const {
        const std::size_t frames = x.size() / 480;
        std::vector<std::array<std::vector<double>, 3>> bands(frames);
        for (auto& f : bands) f.fill(std::vector<double>(160, 0.0));
        for (std::size_t d = 0; d < 3; ++d) {
            // z over all frames: z[160 t + k] = x[480 t + 3k + 2 - d] = x[3 (160 t + k) + 2 - d].
            std::vector<double> z(frames * 160);
            // For i = 0 the phases d = 0, 1, 2 pick x[2], x[1], x[0], so each z is a signal at a
            // third of the rate. The largest index, 3 (160 frames - 1) + 2, is the last sample of
            // the last whole frame.
            for (std::size_t i = 0; i < z.size(); ++i) z[i] = x[3 * i + 2 - d];
            for (std::size_t s = 0; s < 4; ++s) {
                const std::size_t m = d + 3 * s;
                // Of the 12 slots, 3 and 9 contribute nothing and have no table row, which leaves
                // ten filters.
                if (m == 3 || m == 9) continue;
                const std::size_t f = filterOfSlot(m);
                for (std::size_t i = 0; i < z.size(); ++i) {
                    const double y = core(f, z, i, s);
                    for (std::size_t b = 0; b < 3; ++b) bands[i / 160][b][i % 160] += kModulation[f][b] * y;
                }
            }
        }
        return bands;
    }

    // Full-band output of band frames given as bands[t][b][n].
    std::vector<double> synthesis(const std::vector<std::array<std::vector<float>, 3>>& bands) const {
        const std::size_t frames = bands.size();
        std::vector<double> out(frames * 480, 0.0);
        for (std::size_t d = 0; d < 3; ++d) {
            for (std::size_t s = 0; s < 4; ++s) {
                const std::size_t m = d + 3 * s;
                if (m == 3 || m == 9) continue;
                const std::size_t f = filterOfSlot(m);
                // Mirrors the analysis: the bands are first combined with the modulation weights,
                // then filtered, and the result goes to output phase d.
                std::vector<double> w(frames * 160, 0.0);
                for (std::size_t i = 0; i < w.size(); ++i) {
                    for (std::size_t b = 0; b < 3; ++b) w[i] += kModulation[f][b] * bands[i / 160][b][i % 160];
                }
                // Each d fills a third of the output positions; the factor 3 makes up for
                // spreading the band samples over three times as many.
                for (std::size_t i = 0; i < w.size(); ++i) out[3 * i + d] += 3.0 * core(f, w, i, s);
            }
        }
        return out;
    }

private:
    // The literal is rounded to float and then widened, so the double arithmetic uses the same
    // weight as a float constant would.
    static constexpr double kS = 1.7320508f;
    // Rows 0 and 9, 1 and 8, 3 and 6, 4 and 5 hold the same taps in reverse order; rows 2 and 7 do
    // not pair up this way.
    static constexpr double kFilters[10][4] = {
        {-0.00047749, -0.00496888, 0.16547118, 0.00425496}, {-0.00173287, -0.01585778, 0.14989004, 0.00994113},
        {-0.00304815, -0.02536082, 0.12154542, 0.01157993}, {-0.00346946, -0.02587886, 0.04760441, 0.00607594},
        {-0.00154717, -0.01136076, 0.01387458, 0.00186353}, {0.00186353, 0.01387458, -0.01136076, -0.00154717},
        {0.00607594, 0.04760441, -0.02587886, -0.00346946}, {0.00983212, 0.08543175, -0.02982767, -0.00383509},
        {0.00994113, 0.14989004, -0.01585778, -0.00173287}, {0.00425496, 0.16547118, -0.00496888, -0.00047749},
    };
    static constexpr double kModulation[10][3] = {
        {2, 2, 2},    {kS, 0, -kS}, {1, -2, 1},  {-1, 2, -1}, {-kS, 0, kS},
        {-2, -2, -2}, {-kS, 0, kS}, {-1, 2, -1}, {1, -2, 1},  {kS, 0, -kS},
    };

    // Closes the gaps at slots 3 and 9: 0..2 keep their number, 4..8 become 3..7, and 10 and 11
    // become 8 and 9. Callers must skip 3 and 9 first, since they would land on rows 2 and 7.
    static std::size_t filterOfSlot(std::size_t m) { return m < 3 ? m : (m <= 8 ? m - 1 : m - 2); }
    // A sparse filter with four taps spaced four samples apart: shift 3 reads z at i-3, i-7, i-11
    // and i-15. Samples before the start of the signal count as zero, and the test i >= back also
    // keeps the unsigned index from wrapping.
    static double core(std::size_t f, const std::vector<double>& z, std::size_t i, std::size_t shift) {
        double y = 0.0;
        for (std::size_t j = 0; j < 4; ++j) {
            const std::size_t back = shift + 4 * j;
            if (i >= back) y += static_cast<float>(kFilters[f][j]) * z[i - back];  // taps are floats
        }
        return y;
    }
};

bool splittingSameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct BandLevels {
    std::vector<double> bandDb;  // band level relative to the input tone
    double reconstructedDb = 0.0;
};

// Runs 40 frames of a tone through analysis and synthesis and measures the second half.
BandLevels measure(std::size_t bands, double frequencyHz) {
    const std::size_t n = 160 * bands;
    const double rate = 16000.0 * static_cast<double>(bands);
    SplittingFilter filter(1, bands);
    ChannelBuffer full(n, 1, 1);
    ChannelBuffer split(n, 1, bands);
    std::vector<std::vector<float>> bandOut(bands);
    std::vector<float> reconstructed;
    const double amplitude = 10000.0;
    for (std::size_t frame = 0; frame < 40; ++frame) {
        // The start offset keeps the phase continuous; a jump at the frame borders would spread
        // energy into the other bands and spoil the rejection figures.
        const std::vector<float> x = sine(frequencyHz, rate, n, amplitude, frame * n);
        std::copy(x.begin(), x.end(), full.channel(0).begin());
        filter.analysis(full, split);
        // The first 20 frames let the onset fade, but they still run through synthesis so that its
        // memory settles too.
        if (frame >= 20) {
            for (std::size_t b = 0; b < bands; ++b) {
                bandOut[b].insert(bandOut[b].end(), split.band(0, b).begin(), split.band(0, b).end());
            }
        }
        filter.synthesis(split, full);
        if (frame >= 20) reconstructed.insert(reconstructed.end(), full.channel(0).begin(), full.channel(0).end());
    }
    const double inputRms = amplitude / std::sqrt(2.0);
    BandLevels levels;
    for (const auto& b : bandOut) levels.bandDb.push_back(db(rms(b) / inputRms));
    levels.reconstructedDb = db(rms(reconstructed) / inputRms);
    return levels;
}

TEST(PipelineSplittingFilter, TonesLandInTheirBandAndAreRejectedElsewhere) {
    struct Case {
        std::size_t bands;
        double frequency;
        std::size_t expectedBand;
    };
    // Bands are 8 kHz wide, so 12 kHz belongs to band 1 and 18 kHz to band 2. The tones stay clear
    // of the edges at 8 and 16 kHz, where neighbouring bands overlap.
    const Case cases[] = {{2, 1000.0, 0}, {2, 12000.0, 1}, {3, 3000.0, 0}, {3, 10000.0, 1}, {3, 18000.0, 2}};
    for (const Case& c : cases) {
        const BandLevels levels = measure(c.bands, c.frequency);
        for (std::size_t b = 0; b < c.bands; ++b) {
            if (b == c.expectedBand) {
                EXPECT_NEAR(levels.bandDb[b], 0.0, 1.0) << c.frequency << " Hz, band " << b;
            } else {
                EXPECT_LT(levels.bandDb[b], -55.0) << c.frequency << " Hz, band " << b;
            }
        }
        // The two-band pair leaves the magnitude unchanged apart from rounding, while the
        // three-band bank only approximates it, hence the wider limit.
        const double tolerance = c.bands == 2 ? 0.01 : 1.0;
        EXPECT_NEAR(levels.reconstructedDb, 0.0, tolerance) << c.frequency << " Hz";
    }
}

// Every band sample and every synthesised sample against the definitions in double; the rejection
// and reconstruction tests alone pass for any all-pass pair or any nearby bank.
TEST(PipelineSplittingFilter, TwoBandsFollowTheAllPassRecurrence) {
    std::vector<float> x = splittingNoise(60 * 320, 12000.0, 11);
    const std::vector<float> t = sine(7000.0, 32000.0, x.size(), 8000.0);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += t[i];
    SplittingFilter filter(1, 2);
    ReferenceTwoBands<double> reference;
    ChannelBuffer full(320, 1, 1);
    ChannelBuffer split(320, 1, 2);
    std::vector<double> low, high, out;
    double worstBand = 0.0;
    double worstOut = 0.0;
    for (std::size_t start = 0; start < x.size(); start += 320) {
        std::copy(x.begin() + start, x.begin() + start + 320, full.channel(0).begin());
        filter.analysis(full, split);
        reference.analysis(full.channel(0), low, high);
        // Distinct gains per band so that synthesis does not just undo analysis.
        for (float& v : split.band(0, 0)) v *= 1.5f;
        for (float& v : split.band(0, 1)) v *= 0.25f;
        for (std::size_t k = 0; k < 160; ++k) {
            worstBand = std::max(worstBand, std::fabs(split.band(0, 0)[k] - 1.5 * low[k]));
            worstBand = std::max(worstBand, std::fabs(split.band(0, 1)[k] - 0.25 * high[k]));
        }
        // The reference gets the filter's own scaled bands, so worstOut measures synthesis alone
        // and does not count band errors again.
        reference.synthesis(split.band(0, 0), split.band(0, 1), out);
        filter.synthesis(split, full);
        for (std::size_t i = 0; i < 320; ++i) worstOut = std::max(worstOut, std::fabs(full.channel(0)[i] - out[i]));
    }
    // Samples near 20000 have a float spacing of about 0.002, so the limit allows roughly ten
    // rounding steps.
    EXPECT_LT(worstBand, 0.02);
    EXPECT_LT(worstOut, 0.02);
}

TEST(PipelineSplittingFilter, ThreeBandsFollowThePolyphaseBank) {
    std::vector<float> x = splittingNoise(40 * 480, 12000.0, 12);
    const std::vector<float> t = sine(9000.0, 48000.0, x.size(), 8000.0);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += t[i];
    // Computed in one pass over the whole signal, so a filter that lost its history at a frame
    // border would differ in the first samples of the next frame.
    const auto expectedBands = ReferenceThreeBands().analysis(x);

    SplittingFilter filter(1, 3);
    ChannelBuffer full(480, 1, 1);
    ChannelBuffer split(480, 1, 3);
    std::vector<std::array<std::vector<float>, 3>> processed;
    std::vector<float> synthesised;
    double worstBand = 0.0;
    for (std::size_t frame = 0; frame * 480 < x.size(); ++frame) {
        std::copy(x.begin() + frame * 480, x.begin() + (frame + 1) * 480, full.channel(0).begin());
        filter.analysis(full, split);
        std::array<std::vector<float>, 3>& bands = processed.emplace_back();
        for (std::size_t b = 0; b < 3; ++b) {
            for (std::size_t n = 0; n < 160; ++n) {
                worstBand = std::max(worstBand, std::fabs(split.band(0, b)[n] - expectedBands[frame][b][n]));
                split.band(0, b)[n] *= static_cast<float>(b + 1);  // distinct gains per band
            }
            bands[b].assign(split.band(0, b).begin(), split.band(0, b).end());
        }
        filter.synthesis(split, full);
        synthesised.insert(synthesised.end(), full.channel(0).begin(), full.channel(0).end());
    }
    const std::vector<double> expectedOut = ReferenceThreeBands().synthesis(processed);
    double worstOut = 0.0;
    for (std::size_t i = 0; i < synthesised.size(); ++i) {
        worstOut = std::max(worstOut, std::fabs(synthesised[i] - expectedOut[i]));
    }
    EXPECT_LT(worstBand, 0.02);
    EXPECT_LT(worstOut, 0.02);
}

// A muted microphone after loud input: the two-band memories must reach exact zero instead of
// cycling in the subnormal range, and nothing above that range may change on the way.
TEST(PipelineSplittingFilter, SilenceAfterLoudInputDecaysToExactZero) {
    std::vector<float> x = splittingNoise(200 * 320, 20000.0, 13);
    x.resize(x.size() + 6000 * 320, 0.0f);  // 60 s
    const std::size_t silenceEnd = x.size();
    // Loud input after the silence shows that flushed memories do not alter later results above
    // the subnormal range.
    const std::vector<float> again = splittingNoise(100 * 320, 20000.0, 14);
    x.insert(x.end(), again.begin(), again.end());

    SplittingFilter filter(1, 2);
    // The same recurrence in float without flushing. Its section with a = 0.961 shows why silence
    // alone is not enough: with zero input and one smallest subnormal unit in yPrev, the product
    // is 0.961 units, which rounds back to one unit with the sign flipped, and so on without end.
    ReferenceTwoBands<float> unflushed;
    ChannelBuffer full(320, 1, 1);
    ChannelBuffer split(320, 1, 2);
    std::vector<float> low, high, out;
    std::size_t differing = 0;
    // Identical bits pass. Otherwise the difference is counted and both values must lie below
    // numeric_limits<float>::min(), the smallest normal number. The result is false only when the
    // expected value is not that small, which lets ASSERT_TRUE stop the test at once.
    const auto compare = [&](float actual, float expected, std::size_t at) {
        if (splittingSameBits(actual, expected)) return true;
        ++differing;
        EXPECT_LT(std::fabs(expected), std::numeric_limits<float>::min()) << at;
        EXPECT_LT(std::fabs(actual), std::numeric_limits<float>::min()) << at;
        return std::fabs(expected) < std::numeric_limits<float>::min();
    };
    for (std::size_t start = 0; start < x.size(); start += 320) {
        std::copy(x.begin() + start, x.begin() + start + 320, full.channel(0).begin());
        filter.analysis(full, split);
        unflushed.analysis(full.channel(0), low, high);
        for (std::size_t k = 0; k < 160; ++k) {
            ASSERT_TRUE(compare(split.band(0, 0)[k], low[k], start));
            ASSERT_TRUE(compare(split.band(0, 1)[k], high[k], start));
        }
        unflushed.synthesis(split.band(0, 0), split.band(0, 1), out);
        filter.synthesis(split, full);
        for (std::size_t i = 0; i < 320; ++i) ASSERT_TRUE(compare(full.channel(0)[i], out[i], start));
        if (start + 320 == silenceEnd) {
            // Exact zeros in both bands and the synthesis of a frame of zeros leave no memory.
            for (std::size_t k = 0; k < 160; ++k) {
                ASSERT_EQ(split.band(0, 0)[k], 0.0f);
                ASSERT_EQ(split.band(0, 1)[k], 0.0f);
            }
            for (const float v : full.channel(0)) ASSERT_EQ(v, 0.0f);
            // Without a nonzero remainder in the plain recurrence, the zeros above would prove
            // nothing about flushing.
            EXPECT_TRUE(std::any_of(low.begin(), low.end(), [](float v) { return v != 0.0f; }))
                << "the plain recurrence no longer shows the fault";
        }
    }
    EXPECT_GT(differing, 0u);
}

TEST(PipelineSplittingFilter, ZerosStayZeroAndMemoriesDecay) {
    for (const std::size_t bands : {2u, 3u}) {
        SplittingFilter filter(1, bands);
        ChannelBuffer full(160 * bands, 1, 1);
        ChannelBuffer split(160 * bands, 1, bands);
        filter.analysis(full, split);
        for (std::size_t b = 0; b < bands; ++b) {
            for (const float v : split.band(0, b)) ASSERT_EQ(v, 0.0f);
        }
        // An impulse five samples before the frame end leaves part of its response for the next
        // frame. That frame is all zero, so a nonzero band 0 can come only from the filter's
        // memory.
        full.channel(0)[160 * bands - 5] = 20000.0f;
        filter.analysis(full, split);
        full.channel(0)[160 * bands - 5] = 0.0f;
        filter.analysis(full, split);
        EXPECT_GT(rms(split.band(0, 0)), 0.0) << bands;
    }
}

TEST(PipelineSplittingFilter, TwoBandSynthesisSaturatesThreeBandDoesNot) {
    for (const std::size_t bands : {2u, 3u}) {
        SplittingFilter filter(1, bands);
        ChannelBuffer full(160 * bands, 1, 1);
        ChannelBuffer split(160 * bands, 1, bands);
        float largest = 0.0f;
        float smallest = 0.0f;
        for (int frame = 0; frame < 4; ++frame) {
            // The input itself fits 16 bits; the gain of 4 lifts its peaks to about 120000. A
            // frame holds five periods of 500 Hz, so peaks of both signs occur.
            const std::vector<float> x = sine(500.0, 16000.0 * bands, 160 * bands, 30000.0, frame * 160 * bands);
            std::copy(x.begin(), x.end(), full.channel(0).begin());
            filter.analysis(full, split);
            for (std::size_t b = 0; b < bands; ++b) {
                for (float& v : split.band(0, b)) v *= 4.0f;
            }
            filter.synthesis(split, full);
            for (const float v : full.channel(0)) {
                largest = std::max(largest, v);
                smallest = std::min(smallest, v);
            }
        }
        if (bands == 2) {
            EXPECT_EQ(largest, 32767.0f);
            EXPECT_EQ(smallest, -32768.0f);
        } else {
            EXPECT_GT(largest, 32767.0f);
            EXPECT_LT(smallest, -32768.0f);
        }
    }
}

TEST(PipelineSplittingFilter, SynthesisWritesOnlyChannelsWithStateAndInUse) {
    SplittingFilter filter(1, 2);
    ChannelBuffer split(320, 2, 2);
    std::fill(split.band(0, 0).begin(), split.band(0, 0).end(), 100.0f);
    std::fill(split.band(1, 0).begin(), split.band(1, 0).end(), 100.0f);
    ChannelBuffer full(320, 2, 1);
    std::fill(full.channel(1).begin(), full.channel(1).end(), 7.0f);
    filter.synthesis(split, full);
    EXPECT_GT(rms(full.channel(0)), 0.0);
    EXPECT_EQ(full.channel(1)[5], 7.0f);

    // Now both channels have state but only one is in use, and channel 1 must still hold the
    // marker 7 from above.
    SplittingFilter two(2, 2);
    full.setNumChannels(1);
    two.synthesis(split, full);
    EXPECT_EQ(full.channel(1)[5], 7.0f);
}

TEST(PipelineSplittingFilterDeathTest, OnlyTwoOrThreeBands) {
    // EXPECT_DEATH runs the constructor in a child process and matches the text against its error
    // output.
    EXPECT_DEATH(SplittingFilter(1, 4), "num_bands must be 2 or 3");
}

}  // namespace

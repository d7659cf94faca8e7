/*
 * Exercises the partitioned frequency-domain filter through render noise, direct coefficient loads
 * and repeated adaptation, and judges the results mostly by transforming partitions back to 128
 * time samples. A recurring device is a zero gain: adapt then adds nothing to the coefficients,
 * yet still constrains the next partition and advances a pending size change. Since each call
 * constrains a single partition, the number and order of calls decide what each test may expect.
 * Loads through setFilter come before the calls whose effect is checked.
 */
#include "tests/tevrin/aec3/linear/AlignedRender.hpp"
#include "tevrin/aec3/linear/AdaptiveFirFilter.hpp"

#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace tevrin {
namespace {

using testing::AlignedRender;
using testing::noiseBlock;

using Partitions = std::vector<std::vector<FftData>>;

FftData randomSpectrum(std::mt19937& rng, float scale) {
    std::uniform_real_distribution<float> dist(-scale, scale);
    FftData X;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        X.re[k] = dist(rng);
        X.im[k] = dist(rng);
    }
    // The transform of a real signal has purely real values in its first and last bins, so random
    // imaginary parts there would describe no real response.
    X.im[0] = X.im[kFftLengthBy2] = 0.f;
    return X;
}

// The transform of 128 samples: `first` in the first half, `second` in the second.
FftData transformOf(const std::array<float, 64>& first, const std::array<float, 64>& second) {
    // Needs no initial value, because the two copies below write all 128 samples.
    std::array<float, kFftLength> x;
    std::copy(first.begin(), first.end(), x.begin());
    std::copy(second.begin(), second.end(), x.begin() + 64);
    FftData X;
    Aec3Fft().fft(x, X);
    return X;
}

std::array<float, kFftLength> timeDomainOf(const FftData& H) {
    std::array<float, kFftLength> h;
    Aec3Fft().ifft(H, h);
    // A forward and inverse transform together scale by 64, half the transform length. Dividing
    // here returns samples at their original scale, which the comparisons with real convolutions
    // and stored responses depend on.
    for (float& v : h) v /= 64.f;
    return h;
}

// A constrained partition has only rounding residue in samples 64 to 127. The tests compare this
// value with energy(H) so that the limits don't depend on the coefficients' scale.
float secondHalfEnergy(const FftData& H) {
    const auto h = timeDomainOf(H);
    float energy = 0.f;
    for (std::size_t n = 64; n < kFftLength; ++n) energy += h[n] * h[n];
    return energy;
}

// Sums over 65 bins without normalisation, which comes to about 64 times the energy of the time
// samples. A random response with half its energy in the second half therefore gives a ratio near
// 0.5 / 64 = 0.008, well above the 1e-3 used to recognise an unconstrained partition.
float energy(const FftData& H) {
    float e = 0.f;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) e += H.re[k] * H.re[k] + H.im[k] * H.im[k];
    return e;
}

std::array<float, 64> randomSamples(std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    std::array<float, 64> x;
    for (float& v : x) v = dist(rng);
    return x;
}

struct ConvolutionCase {
    SimdBackend backend;
    std::size_t renderChannels;
    std::size_t partitions;
};

class AdaptiveFirFilterConvolution : public ::testing::TestWithParam<ConvolutionCase> {};

// Once every partition has been constrained, the frequency-domain filter is a linear
// convolution of the render signal with its time-domain response, channel by channel.
TEST_P(AdaptiveFirFilterConvolution, EchoEstimateIsTheTimeDomainConvolution) {
    const auto [backend, channels, partitions] = GetParam();
    std::mt19937 rng(11);
    AdaptiveFirFilter filter(backend, partitions, partitions, 250, channels);
    Partitions random(partitions, std::vector<FftData>(channels));
    for (auto& partition : random) {
        for (FftData& h : partition) h = randomSpectrum(rng, 1.f);
    }
    // These random spectra have responses that fill all 128 samples, so before the constraint
    // their products with the render spectra would wrap around and match no linear convolution.
    filter.setFilter(partitions, random);

    AlignedRender render(backend, channels);
    std::vector<std::vector<float>> history(channels);
    const auto push = [&] {
        const Block x = noiseBlock(rng, 1000.f, channels);
        for (std::size_t ch = 0; ch < channels; ++ch) {
            history[ch].insert(history[ch].end(), x.view(0, ch).begin(), x.view(0, ch).end());
        }
        render.push(x);
    };
    // The convolution below reaches back partitions * 64 samples from the newest block, so the
    // history must be longer than the filter, or its unsigned index would wrap.
    for (std::size_t i = 0; i < partitions + 2; ++i) push();

    const FftData zero;
    std::vector<float> impulseResponse;
    // One partition is constrained per call, so this many calls visit each of them once, while the
    // zero gain leaves the coefficients otherwise unchanged.
    for (std::size_t i = 0; i < partitions; ++i) {
        push();
        filter.adaptWithImpulseResponse(render.view(), zero, impulseResponse);
    }
    ASSERT_EQ(impulseResponse.size(), partitions * 64);

    // Each channel's response, read back from the constrained partitions.
    std::vector<std::vector<float>> h(channels, std::vector<float>(partitions * 64));
    for (std::size_t p = 0; p < partitions; ++p) {
        for (std::size_t ch = 0; ch < channels; ++ch) {
            const FftData& H = filter.getFilter()[p][ch];
            ASSERT_LT(secondHalfEnergy(H), 1e-9f * energy(H)) << "partition " << p << " not constrained";
            const auto samples = timeDomainOf(H);
            // Partition p covers delays p * 64 to p * 64 + 63, so the kept first halves join into
            // one continuous response.
            std::copy(samples.begin(), samples.begin() + 64, h[ch].begin() + static_cast<std::ptrdiff_t>(p * 64));
        }
    }
    if (channels == 1) {
        for (std::size_t n = 0; n < impulseResponse.size(); ++n) ASSERT_NEAR(impulseResponse[n], h[0][n], 1e-5f);
    } else {
        // The stored response keeps the larger coefficient of the channels.
        for (std::size_t n = 0; n < impulseResponse.size(); ++n) {
            // The larger magnitude wins, but the sign is kept: -0.5 against 0.3 is stored as -0.5.
            const float expected = std::abs(h[1][n]) > std::abs(h[0][n]) ? h[1][n] : h[0][n];
            ASSERT_NEAR(impulseResponse[n], expected, 1e-5f) << n;
        }
    }

    for (int block = 0; block < 3; ++block) {
        push();
        FftData S;
        filter.filter(render.view(), S);
        const auto s = timeDomainOf(S);
        const std::size_t end = history[0].size();
        for (std::size_t n = 0; n < 64; ++n) {
            double expected = 0.0;
            for (std::size_t ch = 0; ch < channels; ++ch) {
                for (std::size_t k = 0; k < partitions * 64; ++k) {
                    // At n = 0 and k = 0 this index is the first sample of the newest block. Only
                    // the second half of s is compared, because the first half of the circular
                    // product contains wrapped samples.
                    expected += static_cast<double>(h[ch][k]) * history[ch][end - 64 + n - k];
                }
            }
            ASSERT_NEAR(s[64 + n], expected, 0.05) << "sample " << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Aec3, AdaptiveFirFilterConvolution,
                         ::testing::Values(ConvolutionCase{SimdBackend::Scalar, 1, 12},
                                           ConvolutionCase{SimdBackend::Neon, 1, 13},
                                           ConvolutionCase{SimdBackend::Neon, 2, 4}));

// Partition p learns from the transform p blocks back with conj(X)·G; one partition per call is
// constrained, in turn.
TEST(Aec3AdaptiveFirFilter, AdaptAddsConjugateRenderTimesGainAndConstrainsOnePartition) {
    std::mt19937 rng(3);
    AlignedRender render(SimdBackend::Scalar);
    for (int i = 0; i < 6; ++i) render.push(noiseBlock(rng, 1000.f));
    AdaptiveFirFilter filter(SimdBackend::Scalar, 4, 4, 250, 1);
    const FftData G = randomSpectrum(rng, 1e-3f);
    filter.adapt(render.view(), G);

    const FftBuffer& ffts = render.view().getFftBuffer();
    // Starts at 1 because the same call has already constrained partition 0, whose coefficients
    // are therefore no longer the plain product.
    for (std::size_t p = 1; p < 4; ++p) {
        const FftData& X = ffts.buffer[ffts.offsetIndex(ffts.read, static_cast<int>(p))][0];
        const FftData& H = filter.getFilter()[p][0];
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            // The filter starts at zero, so one update leaves just the product: (Xr - jXi)(Gr +
            // jGi) has real part XrGr + XiGi and imaginary part XrGi - XiGr.
            ASSERT_FLOAT_EQ(H.re[k], X.re[k] * G.re[k] + X.im[k] * G.im[k]) << p << " " << k;
            ASSERT_FLOAT_EQ(H.im[k], X.re[k] * G.im[k] - X.im[k] * G.re[k]) << p << " " << k;
        }
        EXPECT_GT(secondHalfEnergy(H), 1e-3f * energy(H)) << p;
    }
    EXPECT_LT(secondHalfEnergy(filter.getFilter()[0][0]), 1e-9f * energy(filter.getFilter()[0][0]));

    // The following calls constrain partitions 1, 2 and 3, then 0 again.
    const FftData zero;
    for (std::size_t call = 1; call <= 4; ++call) {
        filter.adapt(render.view(), zero);
        for (std::size_t p = 1; p < 4; ++p) {
            const FftData& H = filter.getFilter()[p][0];
            // Partition 0 had its turn in the first adapt, so call 1 reaches partition 1 and call
            // 3 partition 3. Call 4 wraps to 0 and must leave the others constrained.
            if (p <= call) {
                EXPECT_LT(secondHalfEnergy(H), 1e-9f * energy(H)) << call << " " << p;
            } else {
                EXPECT_GT(secondHalfEnergy(H), 1e-3f * energy(H)) << call << " " << p;
            }
        }
    }
}

TEST(Aec3AdaptiveFirFilter, ConstraintEmptiesAResponseInTheSecondHalfAndKeepsOneInTheFirst) {
    std::mt19937 rng(5);
    AlignedRender render(SimdBackend::Neon);
    render.push(noiseBlock(rng, 100.f));
    const std::array<float, 64> zeros{};
    const FftData late = transformOf(zeros, randomSamples(rng));
    const FftData early = transformOf(randomSamples(rng), zeros);
    AdaptiveFirFilter filter(SimdBackend::Neon, 2, 2, 250, 1);
    filter.setFilter(2, Partitions{{late}, {early}});
    const FftData zero;
    // Two calls are needed for two partitions: the first empties the late response, the second
    // passes over the early one.
    filter.adapt(render.view(), zero);
    filter.adapt(render.view(), zero);
    EXPECT_LT(energy(filter.getFilter()[0][0]), 1e-10f * energy(late));
    const FftData& kept = filter.getFilter()[1][0];
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        EXPECT_NEAR(kept.re[k], early.re[k], 1e-5f) << k;
        EXPECT_NEAR(kept.im[k], early.im[k], 1e-5f) << k;
    }
}

// The constant real part is an impulse at sample 0, in the half that the constraint keeps, so such
// a partition stays non-zero however often it is constrained.
Partitions filled(std::size_t partitions, std::size_t channels, float value) {
    FftData h;
    h.re.fill(value);
    h.im.fill(value);
    return Partitions(partitions, std::vector<FftData>(channels, h));
}

// Compares exactly, so a partition passes only if it was really cleared; the small residue that a
// constraint can leave would fail.
bool isZero(const std::vector<FftData>& partition) {
    for (const FftData& h : partition) {
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            if (h.re[k] != 0.f || h.im[k] != 0.f) return false;
        }
    }
    return true;
}

// The blend of old and new size is truncated: 11 while the counter is at least 125, then 10.
TEST(Aec3AdaptiveFirFilter, GradualShrinkTruncatesTheBlendedSize) {
    std::mt19937 rng(7);
    AlignedRender render(SimdBackend::Neon);
    render.push(noiseBlock(rng, 100.f));
    // Has room for 13 partitions, uses 12 at first and spreads a size change over 250 adaptations.
    AdaptiveFirFilter filter(SimdBackend::Neon, 13, 12, 250, 1);
    filter.setFilter(12, filled(12, 1, 1.f));
    filter.setSizePartitions(10, false);
    EXPECT_EQ(filter.sizePartitions(), 12u);  // nothing changes before the next adaptation
    const FftData zero;
    for (int call = 1; call <= 300; ++call) {
        filter.adapt(render.view(), zero);
        // With a counter of 250 - call, the size is 10 + 2 * counter / 250 before truncation:
        // 11.992 in call 1, exactly 11 in call 125 and 10.992 in call 126, giving 11, 11 and 10.
        ASSERT_EQ(filter.sizePartitions(), call <= 125 ? 11u : 10u) << call;
    }
    // Partitions out of use keep their coefficients until an echo path change.
    EXPECT_FALSE(isZero(filter.getFilter()[10]));
    EXPECT_FALSE(isZero(filter.getFilter()[11]));
    filter.handleEchoPathChange();
    EXPECT_TRUE(isZero(filter.getFilter()[10]));
    EXPECT_TRUE(isZero(filter.getFilter()[11]));
    EXPECT_FALSE(isZero(filter.getFilter()[9]));
}

TEST(Aec3AdaptiveFirFilter, PartitionsTakenBackIntoUseStartFromZero) {
    std::mt19937 rng(8);
    AlignedRender render(SimdBackend::Neon);
    render.push(noiseBlock(rng, 100.f));
    for (const bool immediate : {true, false}) {
        AdaptiveFirFilter filter(SimdBackend::Neon, 12, 12, 2, 1);
        filter.setFilter(12, filled(12, 1, 1.f));
        filter.setSizePartitions(10, true);
        // Shows that old coefficients survive the shrink; without them the zeros expected after
        // growing again would prove nothing.
        EXPECT_FALSE(isZero(filter.getFilter()[11]));
        filter.setSizePartitions(12, immediate);
        const FftData zero;
        // Three calls outlast the change duration of 2, so the gradual case also reaches 12, and
        // the zero gain keeps the regained partitions at zero.
        for (int call = 0; call < 3; ++call) filter.adapt(render.view(), zero);
        EXPECT_EQ(filter.sizePartitions(), 12u);
        EXPECT_TRUE(isZero(filter.getFilter()[10])) << immediate;
        EXPECT_TRUE(isZero(filter.getFilter()[11])) << immediate;
    }
}

// A shrink moves the next constrained partition into the new size, also for a change without
// duration (which otherwise would constrain, and write the response of, a partition out of use).
TEST(Aec3AdaptiveFirFilter, ShrinkPullsTheConstrainedPartitionBelowTheNewSize) {
    struct Case {
        bool immediate;
        std::size_t duration;
    };
    for (const Case c : {Case{true, 250}, Case{false, 0}}) {
        std::mt19937 rng(9);
        AlignedRender render(SimdBackend::Neon);
        render.push(noiseBlock(rng, 1000.f));
        AdaptiveFirFilter filter(SimdBackend::Neon, 12, 12, c.duration, 1);
        const FftData zero;
        std::vector<float> impulseResponse;
        impulseResponse.reserve(12 * 64);
        // Eleven calls constrain partitions 0 to 10, leaving 11 next in turn, which lies outside
        // the coming size of 10. The filter is still zero, so the stored response is too.
        for (int call = 0; call < 11; ++call) filter.adaptWithImpulseResponse(render.view(), zero, impulseResponse);
        // Loaded only now, so that a non-zero sample in the response can come only from the single
        // adaptation after the shrink.
        filter.setFilter(12, filled(12, 1, 1.f));
        filter.setSizePartitions(10, c.immediate);
        filter.adaptWithImpulseResponse(render.view(), zero, impulseResponse);
        EXPECT_EQ(filter.sizePartitions(), 10u);
        ASSERT_EQ(impulseResponse.size(), 640u);
        // Partition 9 was constrained: its samples were written, the earlier ones were not.
        EXPECT_NE(impulseResponse[9 * 64], 0.f) << c.immediate;
        EXPECT_EQ(impulseResponse[8 * 64], 0.f) << c.immediate;
    }
}

TEST(Aec3AdaptiveFirFilter, FrequencyResponseTakesTheStrongerChannelAndErlSumsPartitions) {
    AdaptiveFirFilter filter(SimdBackend::Neon, 4, 3, 250, 2);
    FftData a;
    a.re.fill(1.f);
    a.im.fill(2.f);  // power 5, but 1 in bins 0 and 64
    FftData b;
    b.re.fill(0.f);
    b.im.fill(3.f);  // power 9, but 0 in bins 0 and 64
    // Four partitions offered, three in use: the fourth stays untouched.
    filter.setFilter(4, Partitions(4, std::vector<FftData>{a, b}));
    EXPECT_TRUE(isZero(filter.getFilter()[3]));
    std::vector<PartitionResponse> H2;
    filter.computeFrequencyResponse(H2);
    ASSERT_EQ(H2.size(), 3u);
    for (const auto& h2 : H2) {
        // The stronger channel is chosen bin by bin: a wins here with 1 against 0, while b wins in
        // the middle bins with 9 against 5.
        EXPECT_EQ(h2[0], 1.f);
        EXPECT_EQ(h2[64], 1.f);
        for (std::size_t k = 1; k < 64; ++k) EXPECT_EQ(h2[k], 9.f) << k;
    }
    std::array<float, kFftLengthBy2Plus1> erl;
    computeErl(SimdBackend::Neon, H2, erl);
    // Three partitions of 1 give 3 here and three of 9 give 27 in bin 32; the unused fourth adds
    // nothing.
    EXPECT_EQ(erl[0], 3.f);
    EXPECT_EQ(erl[32], 27.f);
}

}  // namespace
}  // namespace tevrin

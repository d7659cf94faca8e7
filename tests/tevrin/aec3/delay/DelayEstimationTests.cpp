/*
 * Follows the delay estimate from the down-sampled signals to the delay in blocks. The controller
 * and the clock drift detector are fed hand-made values. The matched filter and the whole
 * estimator run on random render signals whose capture is a delayed copy, so the right lag is
 * known. DecimatedScene and FullRateScene supply these signals and must be stepped through
 * consecutive indices from 0, because the render ring and the filters carry state. The decimator
 * is compared with reference cascades and with known gains at single frequencies.
 */
#include "tests/tevrin/common_audio/BiQuadReference.hpp"
#include "tevrin/aec3/delay/Decimator.hpp"
#include "tevrin/aec3/delay/EchoPathDelayEstimator.hpp"
#include "tevrin/aec3/delay/MatchedFilter.hpp"
#include "tevrin/aec3/delay/RenderDelayController.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace tevrin {
namespace {

// Estimates are in samples while the controller answers in blocks of 64, so refined(10) carries
// 640 and should come back as 10.
DelayEstimate refined(std::size_t blocks) {
    DelayEstimate estimate;
    estimate.delay = blocks * 64;
    estimate.quality = DelayEstimate::Quality::Refined;
    return estimate;
}

TEST(Aec3RenderDelayController, SmallIncreasesOfARefinedDelayAreIgnored) {
    RenderDelayController controller(SimdBackend::Neon, EchoCanceller3Config{}, 1);
    EXPECT_EQ(controller.applyEstimate(refined(10))->delay, 10u);
    // An increase by one block between two refined estimates is held back, which stops the delay
    // from flickering at a block border. Two blocks more, as in the next line, get through.
    EXPECT_EQ(controller.applyEstimate(refined(11))->delay, 10u);
    EXPECT_EQ(controller.applyEstimate(refined(12))->delay, 12u);
    EXPECT_EQ(controller.applyEstimate(refined(9))->delay, 9u);  // decreases are always taken

    // A coarse estimate in between lets the next increase through.
    DelayEstimate coarse = refined(10);
    // The last accepted delay is 9, so this is an increase by one too. It is taken because the
    // hold applies only when both the previous and the new estimate are refined.
    coarse.quality = DelayEstimate::Quality::Coarse;
    EXPECT_EQ(controller.applyEstimate(coarse)->delay, 10u);
    EXPECT_EQ(controller.applyEstimate(refined(11))->delay, 11u);
}

TEST(Aec3RenderDelayController, CountersFollowTheEstimates) {
    RenderDelayController controller(SimdBackend::Neon, EchoCanceller3Config{}, 1);
    // Before the first estimate there is no delay to repeat, so the result is empty.
    EXPECT_FALSE(controller.applyEstimate(std::nullopt).has_value());
    controller.applyEstimate(refined(4));
    controller.applyEstimate(refined(4));
    auto delay = controller.applyEstimate(std::nullopt);
    ASSERT_TRUE(delay);
    // The first call sets both counters to 0. The repeat of 4 raises only the count since the last
    // change, and the empty call raises both, giving 2 and 1.
    EXPECT_EQ(delay->blocks_since_last_change, 2u);
    EXPECT_EQ(delay->blocks_since_last_update, 1u);
    delay = controller.applyEstimate(refined(6));
    EXPECT_EQ(delay->blocks_since_last_change, 0u);
    EXPECT_EQ(delay->blocks_since_last_update, 0u);

    // The reset also forgets the held delay, so a missing estimate gives an empty result again.
    controller.reset(true);
    EXPECT_FALSE(controller.applyEstimate(std::nullopt).has_value());
}

TEST(Aec3ClockdriftDetector, ASteadyWalkIsDrift) {
    ClockdriftDetector detector;
    detector.update(10);
    detector.update(11);
    EXPECT_EQ(detector.level(), ClockdriftDetector::Level::None);
    // 12 lies one above the last lag and two above the one before it, which makes drift probable.
    // The next lag, 13, extends the walk to three steps and verifies it.
    detector.update(12);
    EXPECT_EQ(detector.level(), ClockdriftDetector::Level::Probable);
    detector.update(13);
    EXPECT_EQ(detector.level(), ClockdriftDetector::Level::Verified);
    // The level is held while the lag repeats. It is dropped only when there are more than 7500
    // repeats, so the single update after the loop clears it.
    for (int i = 0; i < 7500; ++i) detector.update(13);
    EXPECT_EQ(detector.level(), ClockdriftDetector::Level::Verified);
    detector.update(13);
    EXPECT_EQ(detector.level(), ClockdriftDetector::Level::None);
}

TEST(Aec3ClockdriftDetector, DownwardWalksAndJumps) {
    ClockdriftDetector down;
    // The notes in brackets list the earlier lags minus the new one, latest first: for 47 these
    // are 49 - 47 = 2 and 50 - 47 = 3.
    for (int lag : {50, 49, 47}) down.update(lag);  // (d1, d2) = (2, 3): not a walk
    EXPECT_EQ(down.level(), ClockdriftDetector::Level::None);
    down.update(46);  // (1, 3, 4)
    EXPECT_EQ(down.level(), ClockdriftDetector::Level::None);
    down.update(44);  // (2, 3, 5)
    EXPECT_EQ(down.level(), ClockdriftDetector::Level::None);
    // The jump from 46 to 44 has to leave the two latest lags before a walk can show, so this step
    // is still (1, 3).
    down.update(43);  // (1, 3, 4)
    down.update(42);  // (1, 2, 4): probable
    EXPECT_EQ(down.level(), ClockdriftDetector::Level::Probable);
    down.update(41);  // (1, 2, 3): verified
    EXPECT_EQ(down.level(), ClockdriftDetector::Level::Verified);
}

// Render and capture as the block processor would keep them: the decimated render buffer is
// written backwards, each sub-block time-reversed.
struct DecimatedScene {
    // The ring has room for 153 sub-blocks of 16 samples. The signal holds 20000 samples, so
    // step() may be called with i up to 1249.
    DecimatedScene(std::size_t lag, float captureValue, float renderScale) : render(16 * (24 * 5 + 33)) {
        std::mt19937 rng(21);
        std::normal_distribution<float> dist(0.f, renderScale);
        signal.resize(20000);
        for (float& v : signal) v = dist(rng);
        echoLag = lag;
        // Zero means that the capture is the delayed render signal; any other value replaces every
        // capture sample.
        fixedCapture = captureValue;
    }

    // Writes sub-block i of the render signal and returns the matching capture sub-block.
    std::vector<float> step(std::size_t i) {
        // Moving the write position back first puts the newest sample at the write index, with
        // older ones at rising offsets. A filter can then read its taps forward through the ring
        // as increasing lags.
        render.write = render.offsetIndex(render.write, -16);
        for (std::size_t k = 0; k < 16; ++k)
            render.buffer[render.offsetIndex(render.write, static_cast<int>(k))] = signal[i * 16 + 15 - k];
        render.read = render.write;
        std::vector<float> y(16);
        for (std::size_t k = 0; k < 16; ++k) {
            // Signed, because the index is negative until the echo has arrived: with a lag of 700
            // the first sample gives -700 and the capture is silent.
            const long long n = static_cast<long long>(i * 16 + k) - static_cast<long long>(echoLag);
            y[k] = fixedCapture != 0.f ? fixedCapture : (n >= 0 ? signal[static_cast<std::size_t>(n)] : 0.f);
        }
        return y;
    }

    DownsampledRenderBuffer render;
    std::vector<float> signal;
    std::size_t echoLag = 0;
    float fixedCapture = 0.f;
};

MatchedFilter makeFilter(SimdBackend backend) {
    // Five filters of 16 x 32 = 512 taps, each starting 24 x 16 = 384 samples after the one
    // before, so neighbours overlap by 128 taps.
    return MatchedFilter(backend, 16, 32, 5, 24, true, 150.f, 0.7f, 0.7f, 0.2f);
}

TEST(Aec3MatchedFilter, FindsTheLagWithBothBackends) {
    for (SimdBackend backend : {SimdBackend::Scalar, SimdBackend::Neon}) {
        // A lag of 700 is beyond the first filter. The second covers 384 to 895 and sees it at tap
        // 316, so the reported lag has to include the filter's offset.
        DecimatedScene scene(700, 0.f, 2000.f);
        MatchedFilter filter = makeFilter(backend);
        std::optional<LagEstimate> estimate;
        for (std::size_t i = 0; i < 1000; ++i) {
            const auto y = scene.step(i);
            filter.update(scene.render, y, false);
            // Not every update gives an estimate, so the latest one is kept.
            if (filter.getBestLagEstimate()) estimate = filter.getBestLagEstimate();
        }
        ASSERT_TRUE(estimate);
        EXPECT_EQ(estimate->lag, 700u);
        EXPECT_LE(estimate->pre_echo_lag, 700u);
    }
}

TEST(Aec3MatchedFilter, SaturatedCaptureAndSilentRenderNeverAdapt) {
    // Every capture sample at the saturation limit: errors count, but no filter adapts.
    DecimatedScene saturated(300, 32000.f, 2000.f);
    // 32000 itself already counts as saturated, since adaptation needs samples strictly inside the
    // limits.
    MatchedFilter filter = makeFilter(SimdBackend::Neon);
    for (std::size_t i = 0; i < 300; ++i) {
        filter.update(saturated.render, saturated.step(i), false);
        ASSERT_FALSE(filter.getBestLagEstimate().has_value());
    }
    // Render at the excitation limit (energy not above 150^2 x 512) never adapts either.
    DecimatedScene weak(300, 0.f, 100.f);
    // The expected window energy is 100^2 x 512 = 5,120,000, well below the 11,520,000 that
    // adaptation needs.
    for (std::size_t i = 0; i < 300; ++i) {
        filter.update(weak.render, weak.step(i), false);
        ASSERT_FALSE(filter.getBestLagEstimate().has_value());
    }
}

// One filter alone sees each lag at its own tap: peaks in the first three and the last ten taps
// of the 512 are not trusted.
TEST(Aec3MatchedFilter, OnlyPeaksAwayFromTheFilterEdgesAreReliable) {
    struct Case {
        std::size_t lag;
        bool reliable;
    };
    // Trusted peaks are those from tap 3 up to and including 501, so the cases sit on both sides
    // of each edge.
    const Case cases[] = {{2, false}, {3, true}, {501, true}, {502, false}};
    for (const Case& c : cases) {
        DecimatedScene scene(c.lag, 0.f, 2000.f);
        // A second filter would overlap the end of this one and see lag 502 at tap 118, far from
        // its edges, which would hide the rule.
        MatchedFilter filter(SimdBackend::Neon, 16, 32, 1, 24, false, 150.f, 0.7f, 0.7f, 0.2f);
        std::optional<LagEstimate> estimate;
        for (std::size_t i = 0; i < 600; ++i) {
            filter.update(scene.render, scene.step(i), false);
            if (filter.getBestLagEstimate()) estimate = filter.getBestLagEstimate();
        }
        EXPECT_EQ(estimate.has_value(), c.reliable) << "lag " << c.lag;
        if (estimate) {
            EXPECT_EQ(estimate->lag, c.lag);
        }
    }
}

// One matched filter with pre-echo tracking, read in double from its definition: the window of
// the capture sample at time t holds the render samples t, t - 1, ..., t - 511.
class ReferenceMatchedFilter {
public:
    struct Report {
        std::size_t lag;
        std::size_t preEchoLag;
        bool operator==(const Report&) const = default;
    };

    // Handles one capture sub-block and returns a report only if the filter adapted and its peak
    // can be trusted. Taps and accumulated errors persist, so sub-blocks must come in order.
    // Render is indexed by plain time, independent of the reversed ring that the tested filter
    // reads.
    std::optional<Report> update(const std::vector<float>& render, std::size_t subBlock, std::span<const float> y) {
        // The capture energy is the error that a filter of zeros would leave, so the other errors
        // are judged relative to it.
        double anchor = 0.0;
        for (const float v : y) anchor += static_cast<double>(v) * v;
        // Errors per tap group are collected only once this filter has given the last report, so
        // the first reporting sub-block does not feed them.
        const bool track = lastBest_ == 0;
        std::vector<double> instantaneous(kLength / 4, 0.0);
        double errorSum = 0.0;
        bool updated = false;
        std::vector<double> x(kLength);
        for (std::size_t j = 0; j < y.size(); ++j) {
            const std::size_t t = 16 * subBlock + j;
            double prediction = 0.0;
            double x2 = 0.0;
            for (std::size_t k = 0; k < kLength; ++k) {
                x[k] = t >= k ? render[t - k] : 0.0;
                prediction += h_[k] * x[k];
                x2 += x[k] * x[k];
                // At the end of each group of four taps the prediction so far is that of a
                // shortened filter. The squared error stored here tells how much of the echo taps
                // 0 to k explain.
                if (track && k % 4 == 3) {
                    const double partial = y[j] - prediction;
                    instantaneous[k / 4] += partial * partial;
                }
            }
            const double e = y[j] - prediction;
            errorSum += e * e;
            // A normalised step: the error is spread over the taps in proportion to the render
            // samples. The energy limit keeps x2 well away from zero, and saturated samples are
            // skipped. The new taps already apply to the next sample.
            if (y[j] > -32000.f && y[j] < 32000.f && x2 > 150.0 * 150.0 * kLength) {
                for (std::size_t k = 0; k < kLength; ++k) h_[k] += 0.7 * e / x2 * x[k];
                updated = true;
            }
        }
        std::size_t peak = 0;
        for (std::size_t k = 1; k < kLength; ++k) {
            // Squares are compared so that a negative peak counts too; on a tie the earlier tap
            // stays.
            if (h_[k] * h_[k] > h_[peak] * h_[peak]) peak = k;
        }
        const bool reliable = peak >= 3 && peak < kLength - 10 && errorSum < 0.2 * anchor;
        // Leaving here keeps the accumulated errors and lastBest_ as they are, so an unreliable
        // sub-block only delays the pre-echo tracking.
        if (!(updated && reliable && errorSum < anchor)) return std::nullopt;
        Report report{peak, peak};
        if (lastBest_ == 0) {
            // Avoids dividing by a capture energy near zero.
            if (anchor > 1.0) {
                for (std::size_t g = 0; g < accumulated_.size(); ++g) {
                    const double v = instantaneous[g] / anchor;
                    // Drops are taken at once, rises only by 1.5 % of the gap: 0.4 with a new
                    // value of 1.0 becomes 0.409, while 0.2 would be adopted directly.
                    accumulated_[g] = accumulated_[g] > v ? v : accumulated_[g] + 0.015 * (v - accumulated_[g]);
                }
                ++preEchoUpdates_;
            }
            // Until 50 updates have been gathered, the pre-echo lag is simply the main lag.
            if (preEchoUpdates_ >= 50) {
                std::size_t local = peak;
                // Goes back from the group before the peak as long as the shortened filters
                // already remove at least half of the energy. For a peak at 120 the walk starts
                // with taps 116 to 119; if groups 29 and 28 pass and 27 does not, the lag becomes
                // 4 x 29 - 1 = 115.
                for (std::size_t k = std::min(local / 4, kLength / 4); k-- > 0;) {
                    if (accumulated_[k] > 0.5) break;
                    local = 4 * (k + 1) - 1;
                }
                report.preEchoLag = local;
            }
        }
        lastBest_ = 0;
        return report;
    }

private:
    static constexpr std::size_t kLength = 512;
    std::vector<double> h_ = std::vector<double>(kLength, 0.0);
    // Starts at 1, the relative error of a filter that explains nothing.
    std::vector<double> accumulated_ = std::vector<double>(kLength / 4, 1.0);
    // -1 stands for no report yet; with a single filter the only other value is 0.
    int lastBest_ = -1;
    int preEchoUpdates_ = 0;
};

// An echo path with four early echoes ahead of the main one, which then weaken: the pre-echo lag
// first points into the early echoes, then (as their accumulated errors rise at the smoothing
// rate) returns to the main lag. Every report is compared with the reading above.
TEST(Aec3MatchedFilter, PreEchoLagFollowsTheSmoothedErrors) {
    // The lag of 0 is irrelevant, because the capture returned by step() is dropped and a mixture
    // is built below.
    DecimatedScene scene(0, 0.f, 2000.f);
    MatchedFilter filter(SimdBackend::Neon, 16, 32, 1, 24, true, 150.f, 0.7f, 0.7f, 0.2f);
    ReferenceMatchedFilter reference;
    constexpr std::size_t kSwitch = 400;
    std::optional<std::size_t> firstPreEcho;
    std::optional<std::size_t> backToMain;
    for (std::size_t i = 0; i < 800; ++i) {
        scene.step(i);  // writes the render sub-block
        // With 0.6 the four early echoes carry 1.44 of 2.44 in energy, so about 0.41 is left once
        // they are explained, which is under 0.5. With 0.35 they carry 0.49 of 1.49 and 0.67 is
        // left, so the walk back stops at once.
        const double early = i < kSwitch ? 0.6 : 0.35;
        std::vector<float> y(16);
        for (std::size_t j = 0; j < 16; ++j) {
            const std::size_t t = 16 * i + j;
            double v = t >= 120 ? scene.signal[t - 120] : 0.0;
            for (const std::size_t lag : {100u, 104u, 108u, 112u}) v += t >= lag ? early * scene.signal[t - lag] : 0.0;
            y[j] = static_cast<float>(v);
        }
        filter.update(scene.render, y, false);
        const auto expected = reference.update(scene.signal, i, y);
        const auto actual = filter.getBestLagEstimate();
        // Presence has to agree as well, so both must adapt and trust their peak in exactly the
        // same sub-blocks.
        ASSERT_EQ(actual.has_value(), expected.has_value()) << i;
        if (!actual) continue;
        ASSERT_EQ(actual->lag, expected->lag) << i;
        ASSERT_EQ(actual->pre_echo_lag, expected->preEchoLag) << i;
        if (actual->pre_echo_lag < actual->lag && !firstPreEcho) firstPreEcho = i;
        if (i >= kSwitch && actual->pre_echo_lag == actual->lag && !backToMain) backToMain = i;
    }
    ASSERT_TRUE(firstPreEcho.has_value());
    ASSERT_TRUE(backToMain.has_value());
    EXPECT_LT(*firstPreEcho, kSwitch);
    // On these averages, rising from 0.41 past 0.5 towards 0.67 takes about 28 updates at 1.5 %
    // each. A return within three sub-blocks would mean that the new errors were adopted directly.
    EXPECT_GT(*backToMain, kSwitch + 3) << "the accumulated errors rose without smoothing";
}

// The decimated render buffer written as the block processor writes it, and capture blocks that
// hold the render signal delayed by a multiple of the down-sampling factor.
struct FullRateScene {
    // The signal lasts 3000 blocks, so step() accepts 0 to 2999. The decimator turns 64 samples
    // into 16, the sub-block size of the ring.
    FullRateScene(std::size_t delaySamples, std::uint32_t seed) : render(16 * 153), decimator(4), delay(delaySamples) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> dist(0.f, 3000.f);
        signal.resize(64 * 3000);
        for (float& v : signal) v = dist(rng);
    }

    Block step(std::size_t block) {
        std::array<float, 64> in;
        std::copy(signal.begin() + 64 * block, signal.begin() + 64 * (block + 1), in.begin());
        std::array<float, 16> decimated;
        // The decimator's filters carry state between blocks, so skipping or repeating a block
        // would distort the render side.
        decimator.decimate(in, decimated);
        render.write = render.offsetIndex(render.write, -16);
        for (std::size_t k = 0; k < 16; ++k) {
            render.buffer[render.offsetIndex(render.write, static_cast<int>(k))] = decimated[15 - k];
        }
        render.read = render.write;
        Block capture(1, 1);
        for (std::size_t n = 0; n < 64; ++n) {
            const std::size_t t = 64 * block + n;
            // The capture stays at the full rate, because the estimator does its own
            // down-sampling.
            capture.view(0, 0)[n] = t >= delay ? signal[t - delay] : 0.f;
        }
        return capture;
    }

    DownsampledRenderBuffer render;
    Decimator decimator;
    std::size_t delay;
    std::vector<float> signal;
};

// After 125 consecutive identical estimates the filters restart from zero (to be able to follow a
// later change), which costs at least one block without a filter estimate; the aggregator keeps
// the delay meanwhile.
TEST(Aec3EchoPathDelayEstimator, FiltersRestartAfter125IdenticalEstimates) {
    FullRateScene scene(800, 31);
    EchoPathDelayEstimator estimator(SimdBackend::Neon, EchoCanceller3Config{}, 1);
    std::vector<std::size_t> runs;  // lengths of the runs of identical consecutive estimates
    std::optional<std::size_t> previous;
    std::size_t run = 0;
    for (std::size_t block = 0; block < 2000; ++block) {
        const Block capture = scene.step(block);
        const std::optional<DelayEstimate> estimate = estimator.estimateDelay(scene.render, capture);
        if (estimate) {
            // 800 - 32 = 768 samples, exactly 12 blocks of 64.
            EXPECT_EQ(estimate->delay, 800u - 32u) << block;
        }  // less the headroom
        const std::optional<std::size_t> delay = estimate ? std::optional(estimate->delay) : std::nullopt;
        // Two empty results in a row must not count as a match, hence the test for a value first.
        if (delay && delay == previous) {
            ++run;
        } else {
            // A run is stored when it ends, so one still going on after the last block is not in
            // the list.
            if (run > 0) runs.push_back(run);
            run = delay ? 1 : 0;
        }
        previous = delay;
    }
    // Several finished runs show that the restart happens again and again, not just once.
    ASSERT_GE(runs.size(), 3u);
    // The first estimate, then 126 that match their predecessor: the last of them restarts.
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) EXPECT_LE(runs[i], 127u) << i;
    EXPECT_EQ(*std::max_element(runs.begin(), runs.end()), 127u);
}

// Every output sample of an impulse against the two cascades in double (with the float
// coefficients) and the down-sampling.
TEST(Aec3Decimator, ImpulseResponseFollowsTheCascades) {
    using S = testing::ReferenceBiQuad<double>;
    struct Case {
        std::size_t factor;
        std::vector<S> sections;
    };
    // The first three coefficients add up to zero (2 x 0.757 - 1.514), so this section removes a
    // constant offset. The band section does so too, with 0.103 and -0.103.
    const S noiseReduction{0.75707638, -1.5141528, 0.75707638, -1.4542435, 0.57406193};
    const S band{0.10330478, 0, -0.10330478, -1.520363, 0.79339045};
    const Case cases[] = {
        {4,
         {S{0.018091988, 0.0032096137, 0.018091988, -1.5183195, 0.63316584},
          S{1, -1.2455046, 1, -1.4978426, 0.85358667}, S{1, -1.4221681, 1, -1.4979128, 0.96957237}, noiseReduction}},
        {8, {band, band, band, band, band}},
        {2, {band, band, band, band, band, noiseReduction}},
    };
    for (const Case& c : cases) {
        testing::ReferenceCascade<double> reference{c.sections};
        Decimator decimator(c.factor);
        std::vector<float> out(64 / c.factor);
        double worst = 0.0;
        double largest = 0.0;
        for (std::size_t block = 0; block < 20; ++block) {
            std::array<float, 64> in{};
            // Sample 1 is not among the kept ones for any factor, so it can reach the output only
            // through the filters' memory.
            if (block == 0) in[1] = 10000.f;
            decimator.decimate(in, out);
            const std::vector<double> expected = reference.run(in);
            for (std::size_t i = 0; i < out.size(); ++i) {
                // The first sample of each group is the one kept: with factor 4, output 1 is
                // full-rate sample 4.
                worst = std::max(worst, std::fabs(out[i] - expected[i * c.factor]));
                largest = std::max(largest, std::fabs(expected[i * c.factor]));
            }
        }
        // Measured against the largest expected sample, because the factors give responses of
        // different size.
        EXPECT_LT(worst, 1e-5 * largest) << "factor " << c.factor << ", largest " << largest;
    }
}

TEST(Aec3EchoPathDelayEstimator, SilenceYieldsNoEstimate) {
    EchoPathDelayEstimator estimator(SimdBackend::Neon, EchoCanceller3Config{}, 1);
    DownsampledRenderBuffer render(16 * 153);
    // The capture is loud while the render ring stays zero, so the missing estimate is due to the
    // render side alone.
    Block capture(1, 1, 1000.f);
    for (int i = 0; i < 500; ++i) ASSERT_FALSE(estimator.estimateDelay(render, capture).has_value());
    EXPECT_EQ(estimator.clockdrift(), ClockdriftDetector::Level::None);
}

}  // namespace
}  // namespace tevrin

namespace tevrin {
namespace {

// Output amplitude of the decimator for a unit sine once the filters have settled, from the mean
// square of the kept samples.
float decimatedAmplitude(std::size_t factor, double frequencyHz) {
    Decimator decimator(factor);
    std::vector<float> out(64 / factor);
    double sumSquares = 0.0;
    std::size_t count = 0;
    for (std::size_t block = 0; block < 400; ++block) {
        std::array<float, 64> in;
        for (std::size_t n = 0; n < 64; ++n) {
            // The phase comes from the running sample index, so the sine has no jumps at block
            // borders that would add other frequencies.
            in[n] =
                static_cast<float>(std::sin(2.0 * M_PI * frequencyHz * static_cast<double>(block * 64 + n) / 16000.0));
        }
        decimator.decimate(in, out);
        // The first 200 blocks, 12800 samples, are left out so that the start-up transient does
        // not enter the mean.
        if (block >= 200) {
            for (float v : out) sumSquares += static_cast<double>(v) * v;
            count += out.size();
        }
    }
    // A sine of amplitude 1 has a mean square of 0.5, hence the factor 2. This also works where
    // down-sampling folds the tone: at factor 8 the output rate is 2000 Hz and 1500 Hz appears as
    // 500 Hz with the same mean square.
    return static_cast<float>(std::sqrt(2.0 * sumSquares / static_cast<double>(count)));
}

TEST(Aec3Decimator, PassesTheDelayEstimationBandAndRejectsTheRest) {
    struct Case {
        std::size_t factor;
        double frequencyHz;
        float gain;  // magnitude response of the cascades at that frequency
    };
    const Case cases[] = {
        {4, 1500.0, 0.9137f}, {4, 1000.0, 0.6608f}, {4, 4000.0, 0.0016f},
        {4, 0.0, 0.f},        {8, 1500.0, 0.8548f}, {8, 6000.0, 0.f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "factor " << c.factor << ", " << c.frequencyHz << " Hz");
        // The tolerance is absolute, so for the rejected tones it only demands an amplitude below
        // about 0.01.
        EXPECT_NEAR(decimatedAmplitude(c.factor, c.frequencyHz), c.gain, 0.01f);
    }
}

}  // namespace
}  // namespace tevrin

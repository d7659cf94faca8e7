/*
 * Exercises the echo remover from its decision helpers up to whole blocks. The first two tests
 * call useRefinedFilterOutput and formLinearOutput directly with made-up energies and ramps, so
 * they need no remover. The others go through RemoverFixture, which holds one remover, its render
 * buffer and a seeded noise source. Each step() pushes a render block, builds a capture block
 * containing a scaled copy of it and then hands both to the remover. State therefore carries over
 * from step to step, and the results depend on how many steps came before.
 */
#include "tests/tevrin/aec3/linear/AlignedRender.hpp"
#include "tests/tevrin/support/AllocationCounter.hpp"
#include "tevrin/aec3/EchoRemoverImpl.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace tevrin {
namespace {

// Fills just the five energies that the filter choice is tested with; other fields keep their
// defaults. Five floats in a row are easy to swap: both errors come first, then the capture, then
// both echoes.
SubtractorOutput energies(float refinedError, float coarseError, float capture, float refinedEcho, float coarseEcho) {
    SubtractorOutput o;
    o.refined_error_energy = refinedError;
    o.coarse_error_energy = coarseError;
    o.capture_energy = capture;
    o.refined_echo_energy = refinedEcho;
    o.coarse_echo_energy = coarseEcho;
    return o;
}

TEST(Aec3EchoRemover, CoarseFilterOnlyWhenEveryChannelPrefersIt) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Coarse clearly better with strong capture and echo; or the refined error exceeds both.
    const SubtractorOutput clearlyBetter = energies(100.f, 89.f, 57601.f, 230401.f, 0.f);
    // Only the coarse echo is strong here and only the refined echo above, so either one is enough
    // to pass the echo condition.
    const SubtractorOutput coarseEchoStrong = energies(100.f, 89.f, 57601.f, 0.f, 230401.f);
    // 99 is not 10 % below 100, and both echoes are zero, so the first rule fails. The coarse
    // output still wins because the refined error of 100 exceeds both the coarse error and the
    // capture energy of 99.
    const SubtractorOutput refinedAddsEcho = energies(100.f, 99.f, 99.f, 0.f, 0.f);
    // 90 is exactly 0.9 x 100 and the comparison is strict, so this is the nearest miss; 89
    // passes.
    const SubtractorOutput notQuiteBetter = energies(100.f, 90.f, 57601.f, 230401.f, 0.f);
    // The limits are strict as well: a capture energy of 57600 and, in the next record, echo
    // energies of 230400 fail where one more passes.
    const SubtractorOutput weakCapture = energies(100.f, 89.f, 57600.f, 230401.f, 230401.f);
    const SubtractorOutput weakEcho = energies(100.f, 89.f, 57601.f, 230400.f, 230400.f);
    // Comparisons with NaN are false, so neither rule can choose the coarse output and the refined
    // one stays.
    const SubtractorOutput nanError = energies(nan, 89.f, 57601.f, 230401.f, 0.f);
    struct Case {
        const char* name;
        std::vector<SubtractorOutput> outputs;
        bool allowed;
        bool refined;
    };
    const std::vector<Case> cases = {
        {"clearly better", {clearlyBetter}, true, false},
        {"coarse echo strong", {coarseEchoStrong}, true, false},
        {"refined adds echo", {refinedAddsEcho}, true, false},
        {"not allowed", {clearlyBetter}, false, true},
        {"not 10 % better", {notQuiteBetter}, true, true},
        {"weak capture", {weakCapture}, true, true},
        {"weak echo", {weakEcho}, true, true},
        {"NaN", {nanError}, true, true},
        {"both prefer", {clearlyBetter, refinedAddsEcho}, true, false},
        {"one prefers", {clearlyBetter, notQuiteBetter}, true, true},
        {"other prefers", {weakEcho, clearlyBetter}, true, true},
    };
    for (const Case& c : cases) EXPECT_EQ(useRefinedFilterOutput(c.outputs, c.allowed), c.refined) << c.name;
}

TEST(Aec3EchoRemover, FilterSwitchCrossfadesThirtySamples) {
    std::array<float, kBlockSize> t;
    std::array<float, kBlockSize> f;
    for (std::size_t n = 0; n < kBlockSize; ++n) {
        // Different offsets and slopes make swapped inputs visible: e[0] is 3.1 / 31 - 62 x 30 /
        // 31 = -59.9, while the swapped weights would give about 1.1.
        t[n] = 3.1f + static_cast<float>(n);
        f[n] = -62.f + 0.5f * static_cast<float>(n);
    }
    std::array<float, kBlockSize> e;
    formLinearOutput(t, f, true, e);
    EXPECT_FLOAT_EQ(e[0], t[0] / 31.f + f[0] * 30.f / 31.f);
    EXPECT_FLOAT_EQ(e[14], t[14] * 15.f / 31.f + f[14] * 16.f / 31.f);
    EXPECT_FLOAT_EQ(e[29], t[29] * 30.f / 31.f + f[29] / 31.f);
    // The weight of t at sample n is (n + 1) / 31. It would reach 1 at n = 30, so from there on t
    // must come through bit for bit.
    for (std::size_t n = 30; n < kBlockSize; ++n) EXPECT_EQ(e[n], t[n]) << n;
    // Without a switch f plays no part, not even in the first sample.
    formLinearOutput(t, f, false, e);
    EXPECT_EQ(e, t);
}

// The number of bands follows from the rate, one per 16 kHz, for the render and capture blocks.
// The linear output has one band at every rate.
struct RemoverFixture {
    explicit RemoverFixture(int rate = 16000, std::size_t captureChannels = 1)
        : remover(SimdBackend::Scalar, EchoCanceller3Config{}, rate, 1, captureChannels),
          render(SimdBackend::Scalar, 1),
          renderBlock(static_cast<std::size_t>(rate / 16000), 1),
          capture(static_cast<std::size_t>(rate / 16000), captureChannels),
          linear(1, captureChannels) {}

    // The render block has to be pushed before processCapture, since the view passed to it is
    // taken from that buffer.
    void step(const EchoPathChange& change = {}, bool countAllocations = false) {
        std::normal_distribution<float> dist(0.f, 1000.f);
        for (float& v : renderBlock.data()) v = dist(rng);
        // The render view is one band; the remover reads band 0 only for analysis.
        Block oneBand(1, 1);
        std::copy(renderBlock.view(0, 0).begin(), renderBlock.view(0, 0).end(), oneBand.view(0, 0).begin());
        render.push(oneBand);
        for (float& v : capture.data()) v = 0.3f * dist(rng);
        // The echo has no delay and goes into band 0 of channel 0 only; further capture channels
        // hold nothing but noise.
        for (std::size_t n = 0; n < kBlockSize; ++n) capture.view(0, 0)[n] += 0.5f * renderBlock.view(0, 0)[n];
        if (countAllocations) {
            // The scope encloses the remover call alone, because building oneBand and pushing it
            // may allocate.
            testing::AllocationCounter::Scope scope;
            remover.processCapture(change, saturated, DelayEstimate{}, render.view(), &linear, capture);
        } else {
            remover.processCapture(change, saturated, DelayEstimate{}, render.view(), &linear, capture);
        }
    }

    EchoRemoverImpl remover;
    testing::AlignedRender render;
    bool saturated = false;
    std::mt19937 rng{9};
    Block renderBlock;
    Block capture;
    Block linear;
};

// The working data lives in members: blocks through every phase (initial state, transition, echo path
// changes, saturation) allocate nothing.
TEST(Aec3EchoRemover, BlocksAllocateNothing) {
    // The counter is static and could still hold counts from an earlier test.
    testing::AllocationCounter::count = 0;
    RemoverFixture f(16000, 2);
    for (int block = 0; block < 900; ++block) {
        EchoPathChange change;
        if (block == 300) change.gain_change = true;
        if (block == 750) change.delay_change = DelayChange::NewDetectedDelay;
        f.saturated = block % 97 == 0;
        f.step(change, true);
    }
    // Shows that the run got as far as a usable linear estimate, so the zero count below covers
    // that state too.
    EXPECT_TRUE(f.remover.aecState().usableLinearEstimate());
    EXPECT_EQ(testing::AllocationCounter::count, 0u);
}

TEST(Aec3EchoRemover, GainChangeActedOnOnceInThreeBlocks) {
    RemoverFixture f;
    struct Step {
        bool gainChange;
        int holdAfter;
    };
    // The hold counts down 3 blocks from an acted-on change; changes during it are passed on without gain.
    const std::vector<Step> steps = {{true, 2}, {true, 1}, {true, 0}, {true, 2}, {false, 1}, {false, 0}, {false, 0}};
    // The block that acts on the change is itself one of the three, hence 2 after it. The fourth
    // change arrives at a hold of 0 and starts a new one; without changes the hold stops at 0.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        f.step({.gain_change = steps[i].gainChange});
        EXPECT_EQ(f.remover.gainChangeHoldBlocks(), steps[i].holdAfter) << i;
    }
}

TEST(Aec3EchoRemover, FreshMetricsComeFromTheInitialState) {
    RemoverFixture f;
    const EchoRemover::Metrics m = f.remover.getMetrics();
    EXPECT_DOUBLE_EQ(m.echo_return_loss, -10.0 * std::log10(static_cast<double>(f.remover.aecState().erlTimeDomain())));
    // 3.0103 is 10 log10(2), which turns a log2 value into dB. The product is formed in float
    // before widening, because a product in double could miss the narrow tolerance of
    // EXPECT_DOUBLE_EQ.
    EXPECT_DOUBLE_EQ(m.echo_return_loss_enhancement,
                     static_cast<double>(3.0103f * f.remover.aecState().fullbandErleLog2()));
}

TEST(Aec3EchoRemover, RejectsMismatchedBlocks) {
    RemoverFixture f;
    // A matching block goes through first, so the death below is due to the second band of the
    // wrong block.
    f.step();
    Block wrong(2, 1);
    EXPECT_DEATH(f.remover.processCapture({}, false, std::nullopt, f.render.view(), nullptr, wrong),
                 "capture block does not match");
}

}  // namespace
}  // namespace tevrin

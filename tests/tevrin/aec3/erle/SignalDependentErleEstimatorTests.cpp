#include "tests/tevrin/aec3/linear/AlignedRender.hpp"
#include "tevrin/aec3/erle/ErleConstants.hpp"
#include "tevrin/aec3/erle/ErleEstimator.hpp"
#include "tevrin/aec3/erle/SignalDependentErleEstimator.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace tevrin {
namespace {

using testing::AlignedRender;

struct BoundaryCase {
    std::size_t blocks;
    std::size_t headroomSamples;
    std::size_t sections;
    std::vector<std::size_t> boundaries;
};

class Aec3SignalDependentErleSections : public ::testing::TestWithParam<BoundaryCase> {};

// Sections grow 2, 4, 8, … blocks from the headroom while they fit; the rest is shared.
TEST_P(Aec3SignalDependentErleSections, Boundaries) {
    const BoundaryCase& c = GetParam();
    EchoCanceller3Config config;
    config.filter.refined.length_blocks = c.blocks;
    config.delay.delay_headroom_samples = c.headroomSamples;
    config.erle.num_sections = c.sections;
    SignalDependentErleEstimator estimator(config, 1);
    EXPECT_EQ(estimator.sectionBoundaries(), c.boundaries);
}

INSTANTIATE_TEST_SUITE_P(Aec3, Aec3SignalDependentErleSections,
                         ::testing::Values(BoundaryCase{13, 32, 2, {0, 2, 13}},
                                           BoundaryCase{40, 128, 4, {2, 4, 8, 16, 40}},
                                           BoundaryCase{13, 0, 4, {0, 2, 5, 8, 13}}, BoundaryCase{13, 640, 1, {0, 13}},
                                           BoundaryCase{13, 704, 2, {11, 12, 13}}));

TEST(Aec3SignalDependentErleSectionsDeathTest, EverySectionNeedsABlockAfterTheHeadroom) {
    EchoCanceller3Config config;
    config.filter.refined.length_blocks = 13;
    config.delay.delay_headroom_samples = 768;  // 12 blocks
    config.erle.num_sections = 2;
    EXPECT_DEATH(SignalDependentErleEstimator(config, 1), "ERLE sections");
}

ErleSpectrum constantErle(float value) {
    ErleSpectrum s;
    s.fill(value);
    return s;
}

// Thirteen blocks in two sections, [0, 2) and [2, 13); two capture channels, the second never
// converged. Every render block's transform holds one impulse, so every render spectrum is flat.
struct SectionScene {
    explicit SectionScene(float subbandRender = 1e8f, std::vector<std::size_t> renderBins = {1, 8, 16, 24, 32, 48})
        : estimator(config(), 2), render(SimdBackend::Neon) {
        for (int i = 0; i < 20; ++i) {
            Block x(1, 1);
            if (i % 2 == 0) x.view(0, 0)[0] = 1000.f;
            render.push(x);
        }
        X2 = constantErle(0.f);
        for (std::size_t k : renderBins) X2[k] = subbandRender;
        average = {constantErle(3.f), constantErle(3.f)};
        averageOnset = {constantErle(2.f), constantErle(2.f)};
    }

    static EchoCanceller3Config config() {
        EchoCanceller3Config c;
        c.erle.num_sections = 2;
        return c;
    }

    // The share of the echo estimate's power in the first section (2 blocks); the second
    // section (11 blocks) carries the rest.
    void echoShare(float first) {
        // Flat render: the power of a section is its block count times its summed response.
        const float firstPower = 2.f * 2.f;
        const float tail = first > 0.f ? (firstPower / first - firstPower) / (11.f * 11.f) : 1.f;
        responses.assign(2, std::vector<PartitionResponse>(13, PartitionResponse{}));
        for (auto& response : responses) {
            for (std::size_t b = 0; b < 13; ++b) response[b].fill(b < 2 ? (first > 0.f ? 1.f : 0.f) : tail);
        }
    }

    void update(float ratio) {
        const std::vector<ErleSpectrum> E2(2, constantErle(1e5f));
        const std::vector<ErleSpectrum> Y2(2, constantErle(ratio * 1e5f));
        estimator.update(render.view(), responses, X2, Y2, E2, average, averageOnset, std::vector<bool>{true, false});
    }

    // 40 updates learnt in the tail section, then `updates` more with the given share in front.
    void learn(float firstShare, int updates) {
        echoShare(0.f);
        for (int update = 1; update <= 40; ++update) this->update(4.f);
        echoShare(firstShare);
        for (int update = 1; update <= updates; ++update) this->update(4.f);
    }

    SignalDependentErleEstimator estimator;
    AlignedRender render;
    std::vector<std::vector<PartitionResponse>> responses;
    ErleSpectrum X2;
    std::vector<ErleSpectrum> average;
    std::vector<ErleSpectrum> averageOnset;
};

// A factor moves only in an update of a subband that has been updated more than 50 times: after
// 40 updates learnt in the tail section, the direct-path section learns from 1 upwards while the
// reference stays near 4, and from the 51st update its factor falls below 1.
TEST(Aec3SignalDependentErleEstimator, The51stUpdateFirstMovesAFactor) {
    SectionScene scene;
    scene.learn(1.f, 10);
    EXPECT_EQ(scene.estimator.erle(false)[0][10], 3.f);
    scene.update(4.f);
    // Both ERLEs rise by 0.05 of the distance to 4 per update: the reference for 51 updates, the
    // direct-path section for 11; the factor moves by 0.1 of its distance to their ratio.
    const float section = 4.f - 3.f * std::pow(0.95f, 11.f);
    const float reference = 4.f - 3.f * std::pow(0.95f, 51.f);
    const float factor = 1.f + 0.1f * (section / reference - 1.f);
    const float corrected = scene.estimator.erle(false)[0][10];
    EXPECT_NEAR(corrected, 3.f * factor, 1e-4f);
    EXPECT_NEAR(scene.estimator.erle(true)[0][10], 2.f * factor, 1e-4f);
    // The unconverged channel learns nothing: its factors stay 1.
    EXPECT_EQ(scene.estimator.erle(false)[1][10], 3.f);
    // Bin 64 is never written.
    EXPECT_EQ(scene.estimator.erle(false)[0][64], 1.f);
    scene.estimator.reset();
    scene.update(4.f);
    EXPECT_EQ(scene.estimator.erle(false)[0][10], 3.f);
}

struct ActiveSectionCase {
    float firstShare;
    bool firstSectionLearns;
};

class Aec3SignalDependentErleActiveSection : public ::testing::TestWithParam<ActiveSectionCase> {};

// A bin's active section is the first from which the cumulative echo power reaches 90 %.
TEST_P(Aec3SignalDependentErleActiveSection, NinetyPercentOfTheEcho) {
    SectionScene scene;
    scene.learn(GetParam().firstShare, 11);
    EXPECT_EQ(scene.estimator.erle(false)[0][10] < 3.f, GetParam().firstSectionLearns);
}

INSTANTIATE_TEST_SUITE_P(Aec3, Aec3SignalDependentErleActiveSection,
                         ::testing::Values(ActiveSectionCase{1.f, true}, ActiveSectionCase{0.95f, true},
                                           ActiveSectionCase{0.85f, false}, ActiveSectionCase{0.5f, false}));

// Only subbands whose render sum exceeds the threshold learn; subband 2 is bins 16 to 23.
TEST(Aec3SignalDependentErleEstimator, OnlyWellExcitedSubbandsLearn) {
    SectionScene scene(1e8f, {16});
    scene.learn(1.f, 11);
    const auto& erle = scene.estimator.erle(false)[0];
    for (std::size_t k = 1; k < 32; ++k) EXPECT_EQ(erle[k] < 3.f, k >= 16 && k < 24) << k;
}

// A subband's render sum must exceed the threshold; exactly the threshold teaches nothing.
TEST(Aec3SignalDependentErleEstimator, RenderAtTheThresholdDoesNotUpdate) {
    for (const bool above : {false, true}) {
        SectionScene scene(above ? std::nextafter(kErleRenderPowerThreshold, 1e9f) : kErleRenderPowerThreshold);
        scene.learn(1.f, 20);
        EXPECT_EQ(scene.estimator.erle(false)[0][10] < 3.f, above);
    }
}

// With every factor at 1 the output is the average ERLE within the subband's limits.
TEST(Aec3SignalDependentErleEstimator, UnitFactorsPassTheLimitedAverage) {
    SectionScene scene;
    scene.echoShare(1.f);
    scene.average[0] = constantErle(10.f);
    scene.average[0][5] = 0.5f;
    scene.update(1.f);
    const auto& erle = scene.estimator.erle(false)[0];
    EXPECT_EQ(erle[5], 1.f);   // below the minimum
    EXPECT_EQ(erle[10], 4.f);  // low-band limit
    EXPECT_EQ(erle[31], 4.f);
    EXPECT_EQ(erle[32], 1.5f);  // high-band limit from bin 32
    EXPECT_EQ(erle[63], 1.5f);
}

// With more than one section the ERLE estimator hands out the section-corrected values.
TEST(Aec3SignalDependentErleEstimator, ErleEstimatorUsesItWhenSectionsAreConfigured) {
    SectionScene scene;
    scene.echoShare(1.f);
    ErleEstimator estimator(0, SectionScene::config(), 2);
    const std::vector<ErleSpectrum> Y2(2, constantErle(4e5f));
    const std::vector<ErleSpectrum> E2(2, constantErle(1e5f));
    for (int update = 0; update < 60; ++update) {
        estimator.update(scene.render.view(), scene.responses, scene.X2, Y2, E2, std::vector<bool>{true, true});
    }
    // The subband ERLE, limited per section subband: 4 below bin 32, 1.5 above.
    EXPECT_NEAR(estimator.erle(false)[0][10], 1.f + (4.f - 1.f) * (1.f - std::pow(0.95f, 10.f)), 1e-4f);
    EXPECT_EQ(estimator.erle(false)[0][64], 1.f);
    EXPECT_EQ(&estimator.erleUnbounded(), &estimator.erle(false));
}

}  // namespace
}  // namespace tevrin

// The echo scenario through the wap_ interface in the sidecar configuration, against starting
// targets with margins (summary numbers of a calibrated run, not bit patterns).
#include "tools/harness/WapScenario.hpp"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <gtest/gtest.h>

namespace tevrin::testing {
namespace {

class WapScenario : public ::testing::TestWithParam<double> {};

TEST_P(WapScenario, MeetsTheStartingTargets) {
    const double rate = GetParam();
    const PhasedScenario s = makePhasedScenario(rate);
    const ScenarioResult r = runScenario(s, sidecarConfig());
    const PhasedScenario withoutEcho = makePhasedScenario(rate, false);
    const ScenarioResult quiet = runScenario(withoutEcho, sidecarConfig());

    EXPECT_TRUE(r.finite);
    EXPECT_TRUE(quiet.finite);
    EXPECT_GE(r.erle_after_4s_db, 25.0);
    EXPECT_GE(r.erle_after_change_db, 25.0);
    EXPECT_LE(r.near_loss_db, 1.0);
    EXPECT_GE(doubleTalkGainAgainstDb(r, quiet, rate), -6.0);
    // The near end leaves about 8 ms (128 samples at 16 kHz) late.
    EXPECT_NEAR(static_cast<double>(r.double_talk_lag) / rate, 128.0 / 16000.0, 0.0015);
    EXPECT_NEAR(r.comfort_noise_db, 0.0, 6.0);
    EXPECT_NEAR(r.delay_before_ms, 100, 8);
    EXPECT_NEAR(r.delay_after_ms, 160, 8);
    // The reported loss follows the lowest capture-to-render power ratio at the direct-path delay and
    // stops at 20 dB. This path's direct tap lies about 12 dB under its echo (the tail carries the rest),
    // so the report sits at or near that cap: never under the path's loss, never over the cap.
    EXPECT_GE(r.erl_db, s.path_erl_db);
    EXPECT_LE(r.erl_db, 20.0 + 1e-6);
    // Without echo nothing is suppressed, in near-end only and in double talk (1.2 dB at 32 kHz).
    EXPECT_LE(quiet.near_loss_db, 1.0);
    EXPECT_LE(std::abs(10.0 * std::log10(energy(withoutEcho.capture.data() + static_cast<std::size_t>(12.5 * rate),
                                                static_cast<std::size_t>(5.5 * rate)) /
                                         energy(quiet.output.data() + static_cast<std::size_t>(12.5 * rate),
                                                static_cast<std::size_t>(5.5 * rate)))),
              1.5);
}

// The reported loss against a path it can measure: white noise through a bare delay. The capture
// spectrum is taken through a square-root Hann window and the render spectrum through none, which
// halves the capture power seen against the render: the report lies 3 dB above the path's loss.
TEST(WapScenarioErl, FollowsAPureDelayPath) {
    constexpr double rate = 16000.0;
    const auto length = static_cast<std::size_t>(kScenarioSeconds * rate);
    PhasedScenario s;
    s.rate = rate;
    s.far_end = whiteNoise(length, -20.0, 5);
    s.echo = applyEchoPath(
        s.far_end, {.rate_hz = rate, .delay_seconds = 0.1, .tail_level = 0.0, .erl_db = s.path_erl_db, .seed = 7});
    s.near_end.assign(length, 0.0f);
    s.noise = whiteNoise(length, -65.0, 13);
    s.capture.resize(length);
    for (std::size_t n = 0; n < length; ++n) s.capture[n] = s.echo[n] + s.noise[n];
    const ScenarioResult r = runScenario(s, sidecarConfig());
    EXPECT_NEAR(r.erl_db, s.path_erl_db + 10.0 * std::log10(2.0), 3.0);
    EXPECT_NEAR(r.delay_before_ms, 100, 8);
}

INSTANTIATE_TEST_SUITE_P(Rates, WapScenario, ::testing::Values(16000.0, 32000.0, 48000.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

}  // namespace
}  // namespace tevrin::testing

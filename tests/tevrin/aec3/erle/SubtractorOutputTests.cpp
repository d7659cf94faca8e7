/*
 * Checks how SubtractorOutput turns one block of 64 samples into energies and peak magnitudes, and
 * that reset clears its arrays and results. The parameterized test fills the echo and error arrays
 * first, because computeMetrics reads what they hold at the time of the call. The reset test does
 * the reverse: it makes an object non-zero, then looks for zeros.
 */
#include "tevrin/aec3/erle/SubtractorOutput.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace tevrin {
namespace {

struct MetricsCase {
    const char* name;
    std::vector<float> capture;
    float echo;     // every refined echo sample
    float echoAt5;  // refined echo sample 5
    float error;    // every coarse error sample
    float captureEnergy;
    float refinedEchoEnergy;
    float refinedEchoMaxAbs;
    float coarseErrorEnergy;
};

class Aec3SubtractorOutputMetrics : public ::testing::TestWithParam<MetricsCase> {};

TEST_P(Aec3SubtractorOutputMetrics, EnergiesAndPeaks) {
    const MetricsCase& c = GetParam();
    SubtractorOutput output;
    output.refined_echo_estimate.fill(c.echo);
    output.refined_echo_estimate[5] = c.echoAt5;
    output.coarse_error.fill(c.error);
    output.computeMetrics(c.capture);
    EXPECT_EQ(output.capture_energy, c.captureEnergy);
    // NaN compares unequal even to itself, so EXPECT_EQ would fail on the very result this case
    // expects.
    if (std::isnan(c.refinedEchoEnergy)) {
        EXPECT_TRUE(std::isnan(output.refined_echo_energy));
    } else {
        EXPECT_EQ(output.refined_echo_energy, c.refinedEchoEnergy);
    }
    EXPECT_EQ(output.refined_echo_max_abs, c.refinedEchoMaxAbs);
    EXPECT_EQ(output.coarse_error_energy, c.coarseErrorEnergy);
    // The arrays behind these three values were never filled, so the zeros hold only if a new
    // object starts cleared and no metric is taken from the wrong array.
    EXPECT_EQ(output.refined_error_energy, 0.f);
    EXPECT_EQ(output.coarse_echo_energy, 0.f);
    EXPECT_EQ(output.coarse_echo_max_abs, 0.f);
}

const float kNan = std::numeric_limits<float>::quiet_NaN();

// In the peak case 63 samples of 2 and one of -3 sum to 252 + 9 = 261, and the peak is the
// magnitude 3 rather than the signed maximum 2. All finite sums here are exactly representable,
// which permits exact comparison.
INSTANTIATE_TEST_SUITE_P(
    Aec3, Aec3SubtractorOutputMetrics,
    ::testing::Values(MetricsCase{"zero", std::vector<float>(64, 0.f), 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f},
                      MetricsCase{"twos", std::vector<float>(64, 2.f), 0.f, 0.f, 0.f, 256.f, 0.f, 0.f, 0.f},
                      MetricsCase{"peak", std::vector<float>(64, 0.f), 2.f, -3.f, 1.f, 0.f, 63.f * 4.f + 9.f, 3.f,
                                  64.f},
                      // The peak search passes over NaN; the sum does not.
                      MetricsCase{"nan", {}, 2.f, kNan, 0.5f, 0.f, kNan, 2.f, 16.f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Aec3SubtractorOutput, ResetZeroesEveryField) {
    SubtractorOutput output;
    output.refined_error.fill(3.f);
    output.refined_error_spectrum.re[4] = 1.f;
    output.coarse_error_power[64] = 2.f;
    // Gives capture_energy the value 64, so that the zero after reset is not merely its initial
    // value.
    output.computeMetrics(std::vector<float>(64, 1.f));
    output.reset();
    EXPECT_EQ(output.refined_error[0], 0.f);
    EXPECT_EQ(output.refined_error_spectrum.re[4], 0.f);
    EXPECT_EQ(output.coarse_error_power[64], 0.f);
    EXPECT_EQ(output.capture_energy, 0.f);
    EXPECT_EQ(output.refined_error_energy, 0.f);
}

}  // namespace
}  // namespace tevrin

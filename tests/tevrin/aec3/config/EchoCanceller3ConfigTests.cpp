/*
 * Checks how validate and validateTuning repair a configuration record. Both work in place: they
 * move values that are out of range to a limit and return true only if nothing had to be changed.
 * The table-driven test changes a default record, validates it, looks at the repaired field and
 * validates again. The remaining tests cover the ready-made records, a tuning on its own and the
 * suppressor settings of the capture process.
 */
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace tevrin {
namespace {

TEST(Aec3ConfigValidate, DefaultAndMultichannelRecordsAreValid) {
    EchoCanceller3Config config;
    EXPECT_TRUE(validate(config));
    EchoCanceller3Config multichannel = createDefaultMultichannelConfig();
    EXPECT_TRUE(validate(multichannel));
    // The multichannel record shortens both coarse filters together, since the initial one must
    // not be longer than the one it leads to. The last check shows that the refined length is not
    // touched.
    EXPECT_EQ(multichannel.filter.coarse.length_blocks, 11u);
    EXPECT_EQ(multichannel.filter.coarse_initial.length_blocks, 11u);
    EXPECT_FLOAT_EQ(multichannel.filter.coarse.rate, 0.95f);
    EXPECT_FLOAT_EQ(multichannel.filter.coarse_initial.rate, 0.95f);
    EXPECT_FLOAT_EQ(multichannel.suppressor.normal_tuning.max_inc_factor, 1.5f);
    EXPECT_FLOAT_EQ(multichannel.suppressor.normal_tuning.max_dec_factor_lf, 0.35f);
    EXPECT_EQ(multichannel.filter.refined.length_blocks, config.filter.refined.length_blocks);
}

// One row of the table: change is applied to a fresh default record, valid is the result expected
// from the first validate call, and expect looks at the record after that call.
struct ValidateCase {
    std::string name;
    std::function<void(EchoCanceller3Config&)> change;
    std::function<void(const EchoCanceller3Config&)> expect;
    bool valid;
};

TEST(Aec3ConfigValidate, ClampsFieldsAsTheRulesSay) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Some limits depend on other fields of the record. The default coarse length of 13 caps the
    // initial coarse length, and an erle.min of 5 falls to 1.5, the smaller of its two maxima. A
    // NaN ends at the lower limit, such as -200 for the noise floor. Rows that expect true show
    // values that must survive, among them a field that is not checked at all.
    const std::vector<ValidateCase> cases = {
        {"down sampling 6 becomes 4", [](auto& c) { c.delay.down_sampling_factor = 6; },
         [](const auto& c) { EXPECT_EQ(c.delay.down_sampling_factor, 4u); }, false},
        {"down sampling 8 stays", [](auto& c) { c.delay.down_sampling_factor = 8; },
         [](const auto& c) { EXPECT_EQ(c.delay.down_sampling_factor, 8u); }, true},
        {"refined length 0 cuts the initial length", [](auto& c) { c.filter.refined.length_blocks = 0; },
         [](const auto& c) {
             // One bad length affects three fields: the refined length rises to 1, and the initial
             // length and the number of ERLE sections are then cut to it. The dependent fields
             // have to be limited after the length itself, or they would be compared with 0.
             EXPECT_EQ(c.filter.refined.length_blocks, 1u);
             EXPECT_EQ(c.filter.refined_initial.length_blocks, 1u);
             EXPECT_EQ(c.erle.num_sections, 1u);
         },
         false},
        {"coarse initial longer than coarse", [](auto& c) { c.filter.coarse_initial.length_blocks = 20; },
         [](const auto& c) { EXPECT_EQ(c.filter.coarse_initial.length_blocks, 13u); }, false},
        {"erle min above both maxima", [](auto& c) { c.erle.min = 5.f; },
         [](const auto& c) { EXPECT_FLOAT_EQ(c.erle.min, 1.5f); }, false},
        {"erle sections beyond the filter", [](auto& c) { c.erle.num_sections = 20; },
         [](const auto& c) { EXPECT_EQ(c.erle.num_sections, 13u); }, false},
        {"noise floor NaN", [nan](auto& c) { c.comfort_noise.noise_floor_dbfs = nan; },
         [](const auto& c) { EXPECT_EQ(c.comfort_noise.noise_floor_dbfs, -200.f); }, false},
        {"noise floor +10", [](auto& c) { c.comfort_noise.noise_floor_dbfs = 10.f; },
         [](const auto& c) { EXPECT_EQ(c.comfort_noise.noise_floor_dbfs, 0.f); }, false},
        {"coarse rate NaN", [nan](auto& c) { c.filter.coarse.rate = nan; },
         [](const auto& c) { EXPECT_EQ(c.filter.coarse.rate, 0.f); }, false},
        {"delay selection thresholds",
         [](auto& c) {
             c.delay.delay_selection_thresholds.initial = 0;
             c.delay.delay_selection_thresholds.converged = 300;
         },
         [](const auto& c) {
             // The two thresholds leave the range on opposite sides, so this row shows both
             // limits, 1 and 250.
             EXPECT_EQ(c.delay.delay_selection_thresholds.initial, 1);
             EXPECT_EQ(c.delay.delay_selection_thresholds.converged, 250);
         },
         false},
        {"num filters above 5000", [](auto& c) { c.delay.num_filters = 6000; },
         [](const auto& c) { EXPECT_EQ(c.delay.num_filters, 5000u); }, false},
        {"first hf band follows the last lf band",
         [](auto& c) {
             // The first high band has to lie above the last low band, so 8 is raised to 10 + 1 =
             // 11.
             c.suppressor.last_lf_band = 10;
             c.suppressor.first_hf_band = 8;
         },
         [](const auto& c) { EXPECT_EQ(c.suppressor.first_hf_band, 11); }, false},
        {"bands in limiting gain",
         [](auto& c) {
             // Start and count together may not go beyond 64, so with a start at 60 only 4 bands
             // are left.
             c.suppressor.high_frequency_suppression.limiting_gain_band = 60;
             c.suppressor.high_frequency_suppression.bands_in_limiting_gain = 10;
         },
         [](const auto& c) { EXPECT_EQ(c.suppressor.high_frequency_suppression.bands_in_limiting_gain, 4); }, false},
        {"sub-band high raised to low",
         [](auto& c) {
             // The lower edge wins when the two are crossed: high moves up to 30 and low is not
             // moved down.
             c.suppressor.subband_nearend_detection.subband2.low = 30;
             c.suppressor.subband_nearend_detection.subband2.high = 20;
         },
         [](const auto& c) { EXPECT_EQ(c.suppressor.subband_nearend_detection.subband2.high, 30u); }, false},
        {"tuning value above 100", [](auto& c) { c.suppressor.nearend_tuning.mask_hf.enr_suppress = 200.f; },
         [](const auto& c) { EXPECT_EQ(c.suppressor.nearend_tuning.mask_hf.enr_suppress, 100.f); }, false},
        {"negative echo model power", [](auto& c) { c.echo_model.min_noise_floor_power = -1.f; },
         [](const auto& c) { EXPECT_EQ(c.echo_model.min_noise_floor_power, 0.f); }, false},
        {"unchecked field left alone", [](auto& c) { c.delay.delay_estimate_smoothing_delay_found = 7.f; },
         [](const auto& c) { EXPECT_EQ(c.delay.delay_estimate_smoothing_delay_found, 7.f); }, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A new record for each row, so repairs do not carry over to the next one.
        EchoCanceller3Config config;
        testCase.change(config);
        // This call also does the repair, so it has to come before expect.
        EXPECT_EQ(validate(config), testCase.valid);
        testCase.expect(config);
        // The first pass must leave nothing to repair. A limit computed from a field that is
        // itself corrected later would show up here as a second change.
        EXPECT_TRUE(validate(config)) << "a validated record validates unchanged";
    }
}

TEST(Aec3ConfigValidate, TuningOutOfRangeIsClamped) {
    EchoCanceller3Config::Suppressor::Tuning tuning = EchoCanceller3Config{}.suppressor.normal_tuning;
    EXPECT_TRUE(validateTuning(tuning));
    // Two bad values at once show that the check goes on after the first repair; a negative number
    // and a NaN both end at 0.
    tuning.max_dec_factor_lf = -1.f;
    tuning.mask_lf.emr_transparent = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(validateTuning(tuning));
    EXPECT_EQ(tuning.max_dec_factor_lf, 0.f);
    EXPECT_EQ(tuning.mask_lf.emr_transparent, 0.f);
}

// The capture process runs the suppressor in its near-end tuning in both states, with a more
// eager dominant near-end detector.
TEST(Aec3ConfigValidate, SidecarSuppressorTuningIsValid) {
    EchoCanceller3Config config;
    auto& suppressor = config.suppressor;
    // A copy, not a link: later changes to the near-end tuning would not reach the normal one.
    suppressor.normal_tuning = suppressor.nearend_tuning;
    suppressor.dominant_nearend_detection.enr_threshold = 0.5f;
    suppressor.dominant_nearend_detection.snr_threshold = 15.f;
    suppressor.dominant_nearend_detection.hold_duration = 100;
    suppressor.dominant_nearend_detection.trigger_threshold = 6;

    EXPECT_TRUE(validateTuning(suppressor.normal_tuning));
    EXPECT_TRUE(validateTuning(suppressor.nearend_tuning));
    EXPECT_TRUE(validate(config));
    // These literals are the near-end mask values. They show that the copy took effect and that
    // validation did not clamp it.
    EXPECT_FLOAT_EQ(suppressor.normal_tuning.mask_lf.enr_transparent, 1.09f);
    EXPECT_FLOAT_EQ(suppressor.normal_tuning.mask_lf.enr_suppress, 1.1f);
    EXPECT_FLOAT_EQ(suppressor.normal_tuning.mask_hf.enr_suppress, 0.3f);
    EXPECT_EQ(suppressor.dominant_nearend_detection.hold_duration, 100);
    // Not set in this test, so 10 is the default. sidecarConfig() writes the same value out, and a
    // changed default would make the two differ.
    EXPECT_FLOAT_EQ(suppressor.dominant_nearend_detection.enr_exit_threshold, 10.f);
}

}  // namespace
}  // namespace tevrin

// The C records' conversion to the pipeline configuration: the suppressor tuning carries the fixed
// values of the suppressor section besides the record's own fields.
#include "tevrin/ffi/Types.hpp"

#include <gtest/gtest.h>

namespace tevrin::ffi {
namespace {

// Sets two record fields and then checks that they arrive, while the tuning values the record does
// not supply come out as fixed numbers.
TEST(WapTypes, SuppressorTuningCarriesTheFixedValues) {
    WapConfig c = wap_config_default();
    // Both switches are needed: the assertion below requires the echo canceller section and,
    // inside it, the tuning section to be present.
    c.echo_canceller_enabled = 1;
    c.echo_canceller_suppressor_tuning_enabled = 1;
    c.suppressor_normal_max_dec_factor_lf = 0.5f;
    c.dominant_nearend_trigger_threshold = 6;
    const AudioProcessingConfig config = toPipelineConfig(c);
    // This must be an assertion that ends the test, because the next line dereferences both
    // sections. The && tests the outer one before reaching into it.
    ASSERT_TRUE(config.echo_canceller && config.echo_canceller->suppressor_tuning);
    const SuppressorTuning& t = *config.echo_canceller->suppressor_tuning;
    EXPECT_FALSE(config.echo_canceller->aec_state_mode_flag);
    EXPECT_EQ(t.normal_tuning.max_dec_factor_lf, 0.5f);
    EXPECT_EQ(t.dominant_nearend_detection.trigger_threshold, 6);
    // Five unsigned values 1, six floats 1, 1, 1, 1, 400, 1, the value 4, six integers 16, 1, 0, 5, 5, 8, the
    // float 0.00001 and three flags true, false, false.
    EXPECT_EQ(t.subband_nearend_detection.nearend_average_blocks, 1u);
    EXPECT_EQ(t.subband_nearend_detection.subband1.low, 1u);
    EXPECT_EQ(t.subband_nearend_detection.subband1.high, 1u);
    EXPECT_EQ(t.subband_nearend_detection.subband2.low, 1u);
    EXPECT_EQ(t.subband_nearend_detection.subband2.high, 1u);
    EXPECT_EQ(t.subband_nearend_detection.nearend_threshold, 1.0f);
    EXPECT_EQ(t.subband_nearend_detection.snr_threshold, 1.0f);
    EXPECT_EQ(t.high_bands_suppression.enr_threshold, 1.0f);
    EXPECT_EQ(t.high_bands_suppression.max_gain_during_echo, 1.0f);
    EXPECT_EQ(t.high_bands_suppression.anti_howling_activation_threshold, 400.0f);
    EXPECT_EQ(t.high_bands_suppression.anti_howling_gain, 1.0f);
    // This is a separate field from the subband detector's member of the same name, which is 1
    // above.
    EXPECT_EQ(t.nearend_average_blocks, 4u);
    EXPECT_EQ(t.high_frequency_suppression.limiting_gain_band, 16);
    EXPECT_EQ(t.high_frequency_suppression.bands_in_limiting_gain, 1);
    EXPECT_EQ(t.last_permanent_lf_smoothing_band, 0);
    EXPECT_EQ(t.last_lf_smoothing_band, 5);
    EXPECT_EQ(t.last_lf_band, 5);
    EXPECT_EQ(t.first_hf_band, 8);
    // Exact equality works because both sides are the same decimal rounded to float.
    EXPECT_EQ(t.floor_first_increase, 0.00001f);
    EXPECT_TRUE(t.lf_smoothing_during_initial_phase);
    EXPECT_FALSE(t.use_subband_nearend_detection);
    EXPECT_FALSE(t.conservative_hf_suppression);
}

// Negative rates and channel counts become 0, and a channel count keeps only its low 16 bits:
// 65537 is 0x10001 and gives 1, 65536 gives 0, and INT32_MAX gives 0xFFFF, or 65535. The rate is
// not narrowed, so INT32_MAX passes through.
TEST(WapTypes, StreamFormats) {
    struct Case {
        WapStreamConfig in;
        StreamConfig out;
    };
    for (const Case& c : {Case{{16000, 1}, {16000, 1}}, Case{{-5, -1}, {0, 0}}, Case{{48000, 65537}, {48000, 1}},
                          Case{{48000, 65536}, {48000, 0}}, Case{{INT32_MAX, INT32_MAX}, {INT32_MAX, 65535}}}) {
        EXPECT_EQ(toStreamConfig(c.in), c.out);
    }
}

}  // namespace
}  // namespace tevrin::ffi

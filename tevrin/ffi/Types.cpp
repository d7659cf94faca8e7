/*
 * Translates between the flat C records and the pipeline's own configuration, format and
 * statistics types. The C side marks an optional stage with an enabled flag beside its parameters,
 * while the pipeline side uses an optional that is empty when the stage is off. Going in, numbers
 * are clamped, masked or replaced where the target type is narrower or takes few values; going
 * out, absent stages are filled from default-built ones. The two configuration functions mirror
 * each other, so a new field has to be added to both. Nothing here keeps state or reports an
 * error.
 */
#include "tevrin/ffi/Types.hpp"

#include <algorithm>

namespace tevrin::ffi {
namespace {

// 1, 3 and 255 count as set, 0 and 2 as clear.
bool flag(std::uint8_t value) { return (value & 1u) != 0; }

// Pairs each tuning field with its C counterpart, so that both directions and both modes expand
// from one list and a new row reaches all four uses. `mode` is pasted into the C name: with
// `normal`, the first row gives suppressor_normal_mask_lf_enr_transparent. The row does not carry
// the mode to the C++ side, so the macro passed as X has to name normal_tuning or nearend_tuning
// itself.
#define TEVRIN_TUNING_FIELDS(X, mode)                                       \
    X(mask_lf.enr_transparent, suppressor_##mode##_mask_lf_enr_transparent) \
    X(mask_lf.enr_suppress, suppressor_##mode##_mask_lf_enr_suppress)       \
    X(mask_lf.emr_transparent, suppressor_##mode##_mask_lf_emr_transparent) \
    X(mask_hf.enr_transparent, suppressor_##mode##_mask_hf_enr_transparent) \
    X(mask_hf.enr_suppress, suppressor_##mode##_mask_hf_enr_suppress)       \
    X(mask_hf.emr_transparent, suppressor_##mode##_mask_hf_emr_transparent) \
    X(max_inc_factor, suppressor_##mode##_max_inc_factor)                   \
    X(max_dec_factor_lf, suppressor_##mode##_max_dec_factor_lf)

}  // namespace

// Clamping has to come before masking: -1 channels becomes 0, whereas masking -1 directly would
// give 65535. Counts above 65535 wrap, so 65538 becomes 2.
StreamConfig toStreamConfig(const WapStreamConfig& format) {
    const std::int32_t rate = std::max(format.sample_rate_hz, 0);
    const std::int32_t channels = std::max(format.num_channels, 0);
    return {rate, static_cast<std::uint16_t>(static_cast<std::uint32_t>(channels) & 0xFFFFu)};
}

// Starts from a default configuration and fills in a stage when its flag is set. Parameters of a
// stage that is switched off are ignored, whatever they hold.
AudioProcessingConfig toPipelineConfig(const WapConfig& c) {
    AudioProcessingConfig out;
    // Two rates are possible; any value other than 32000, such as 16000 or 0, selects 48000.
    out.pipeline.max_processing_rate = c.max_processing_rate_hz == 32000 ? 32000 : 48000;
    out.pipeline.multi_channel_render = flag(c.multi_channel_render);
    out.pipeline.multi_channel_capture = flag(c.multi_channel_capture);
    // Keeps the low 8 bits without a range check, so 257 becomes 1.
    out.pipeline.capture_downmix_method = static_cast<std::uint8_t>(c.capture_downmix_method & 0xFF);
    if (flag(c.pre_amplifier_enabled)) out.pre_amplifier = {c.pre_amplifier_fixed_gain_factor};
    // The microphone gain emulation is nested in this stage, so its flag has no effect while the
    // outer one is clear.
    if (flag(c.capture_level_adjustment_enabled)) {
        AudioProcessingConfig::CaptureLevelAdjustment adjustment;
        adjustment.pre_gain_factor = c.capture_level_adjustment_pre_gain_factor;
        adjustment.post_gain_factor = c.capture_level_adjustment_post_gain_factor;
        if (flag(c.analog_mic_gain_emulation_enabled)) {
            // Clamped before narrowing: 300 becomes 255, where a bare cast would give 44.
            adjustment.analog_mic_gain_emulation = AudioProcessingConfig::AnalogMicGainEmulation{
                static_cast<std::uint8_t>(std::clamp(c.analog_mic_gain_emulation_initial_level, 0, 255))};
        }
        out.capture_level_adjustment = adjustment;
    }
    if (flag(c.high_pass_filter_enabled)) out.high_pass_filter = {flag(c.high_pass_filter_apply_in_full_band)};
    if (flag(c.echo_canceller_enabled)) {
        AudioProcessingConfig::EchoCanceller echo;
        echo.enforce_high_pass_filtering = flag(c.echo_canceller_enforce_high_pass_filtering);
        // Fixed here and not written by toWapConfig either, so a true value is lost when a
        // configuration passes through the C record and back.
        echo.aec_state_mode_flag = false;
        // With the flag clear, the tuning fields of the record are not read and suppressor_tuning
        // stays as EchoCanceller builds it.
        if (flag(c.echo_canceller_suppressor_tuning_enabled)) {
            // Every field outside the record keeps the suppressor section's default.
            SuppressorTuning tuning;
// Defined anew for each mode, because the target member is spelled out in it; the #undef in
// between is needed, as a macro cannot be redefined with a different body.
#define TEVRIN_FROM_C(field, cField) tuning.normal_tuning.field = c.cField;
            TEVRIN_TUNING_FIELDS(TEVRIN_FROM_C, normal)
#undef TEVRIN_FROM_C
#define TEVRIN_FROM_C(field, cField) tuning.nearend_tuning.field = c.cField;
            TEVRIN_TUNING_FIELDS(TEVRIN_FROM_C, nearend)
#undef TEVRIN_FROM_C
            auto& dominant = tuning.dominant_nearend_detection;
            dominant.enr_threshold = c.dominant_nearend_enr_threshold;
            dominant.enr_exit_threshold = c.dominant_nearend_enr_exit_threshold;
            dominant.snr_threshold = c.dominant_nearend_snr_threshold;
            dominant.hold_duration = c.dominant_nearend_hold_duration;
            dominant.trigger_threshold = c.dominant_nearend_trigger_threshold;
            dominant.use_during_initial_phase = flag(c.dominant_nearend_use_during_initial_phase);
            dominant.use_unbounded_echo_spectrum = flag(c.dominant_nearend_use_unbounded_echo_spectrum);
            echo.suppressor_tuning = tuning;
        }
        out.echo_canceller = echo;
    }
    if (flag(c.noise_suppression_enabled)) {
        // The mask works before the range test: 0 to 2 map straight to the level and larger values
        // to VeryHigh. So 7 gives VeryHigh, -1 becomes 255 and gives VeryHigh too, but 258 becomes
        // 2.
        const std::uint8_t level = static_cast<std::uint8_t>(c.noise_suppression_level & 0xFF);
        out.noise_suppression = AudioProcessingConfig::NoiseSuppression{
            level <= 2 ? static_cast<ns::NsLevel>(level) : ns::NsLevel::VeryHigh,
            flag(c.noise_suppression_analyze_linear_aec_output)};
    }
    if (flag(c.gain_controller2_enabled)) {
        GainController2Config gc;
        gc.fixed_digital_gain_db = c.gain_controller2_fixed_digital_gain_db;
        // Independent of the adaptive flag below, so the volume controller can be on while the
        // adaptive part is off.
        gc.input_volume_controller_enabled = flag(c.gain_controller2_input_volume_controller_enabled);
        // With the flag clear the record's adaptive values are dropped and gc keeps its defaults.
        if (flag(c.gain_controller2_adaptive_digital_enabled)) {
            gc.adaptive_digital_enabled = true;
            gc.headroom_db = c.gain_controller2_adaptive_headroom_db;
            gc.max_gain_db = c.gain_controller2_adaptive_max_gain_db;
            gc.initial_gain_db = c.gain_controller2_adaptive_initial_gain_db;
            gc.max_gain_change_db_per_second = c.gain_controller2_adaptive_max_gain_change_db_per_second;
            gc.max_output_noise_level_dbfs = c.gain_controller2_adaptive_max_output_noise_level_dbfs;
        }
        out.gain_controller2 = gc;
    }
    return out;
}

// Fills in the parameters of a stage even when it is off. A caller can therefore read the record,
// set one enabled flag and apply it again with default parameters rather than zeros.
WapConfig toWapConfig(const AudioProcessingConfig& config) {
    WapConfig c{};
    // The same two-way choice as in toPipelineConfig, so the record shows 32000 or 48000 and
    // nothing else.
    c.max_processing_rate_hz = config.pipeline.max_processing_rate == 32000 ? 32000 : 48000;
    c.multi_channel_render = config.pipeline.multi_channel_render;
    c.multi_channel_capture = config.pipeline.multi_channel_capture;
    c.capture_downmix_method = config.pipeline.capture_downmix_method;

    // An empty optional is replaced by a default-built stage for the parameters, while the flag is
    // taken from the optional itself. The stages below follow the same pattern.
    const AudioProcessingConfig::PreAmplifier pre =
        config.pre_amplifier.value_or(AudioProcessingConfig::PreAmplifier{});
    c.pre_amplifier_enabled = config.pre_amplifier.has_value();
    c.pre_amplifier_fixed_gain_factor = pre.fixed_gain_factor;

    const auto adjustment = config.capture_level_adjustment.value_or(AudioProcessingConfig::CaptureLevelAdjustment{});
    c.capture_level_adjustment_enabled = config.capture_level_adjustment.has_value();
    c.capture_level_adjustment_pre_gain_factor = adjustment.pre_gain_factor;
    c.capture_level_adjustment_post_gain_factor = adjustment.post_gain_factor;
    c.analog_mic_gain_emulation_enabled = adjustment.analog_mic_gain_emulation.has_value();
    // Without emulation the record shows 255, the top of the range toPipelineConfig accepts, so
    // setting just the flags later starts from that level.
    c.analog_mic_gain_emulation_initial_level =
        adjustment.analog_mic_gain_emulation ? adjustment.analog_mic_gain_emulation->initial_level : 255;

    c.high_pass_filter_enabled = config.high_pass_filter.has_value();
    c.high_pass_filter_apply_in_full_band =
        config.high_pass_filter.value_or(AudioProcessingConfig::HighPassFilter{}).apply_in_full_band;

    const auto echo = config.echo_canceller.value_or(AudioProcessingConfig::EchoCanceller{});
    c.echo_canceller_enabled = config.echo_canceller.has_value();
    c.echo_canceller_enforce_high_pass_filtering = echo.enforce_high_pass_filtering;
    const bool tuned = config.echo_canceller.has_value() && echo.suppressor_tuning.has_value();
    c.echo_canceller_suppressor_tuning_enabled = tuned;
    // Without a tuning the fields below show the suppressor defaults, ready to be edited one at a
    // time.
    const SuppressorTuning tuning = tuned ? *echo.suppressor_tuning : SuppressorTuning{};
// The reverse of TEVRIN_FROM_C over the same list, again defined once per mode.
#define TEVRIN_TO_C(field, cField) c.cField = tuning.normal_tuning.field;
    TEVRIN_TUNING_FIELDS(TEVRIN_TO_C, normal)
#undef TEVRIN_TO_C
#define TEVRIN_TO_C(field, cField) c.cField = tuning.nearend_tuning.field;
    TEVRIN_TUNING_FIELDS(TEVRIN_TO_C, nearend)
#undef TEVRIN_TO_C
    const auto& dominant = tuning.dominant_nearend_detection;
    c.dominant_nearend_enr_threshold = dominant.enr_threshold;
    c.dominant_nearend_enr_exit_threshold = dominant.enr_exit_threshold;
    c.dominant_nearend_snr_threshold = dominant.snr_threshold;
    c.dominant_nearend_hold_duration = dominant.hold_duration;
    c.dominant_nearend_trigger_threshold = dominant.trigger_threshold;
    c.dominant_nearend_use_during_initial_phase = dominant.use_during_initial_phase;
    c.dominant_nearend_use_unbounded_echo_spectrum = dominant.use_unbounded_echo_spectrum;

    const auto noise = config.noise_suppression.value_or(AudioProcessingConfig::NoiseSuppression{});
    c.noise_suppression_enabled = config.noise_suppression.has_value();
    c.noise_suppression_level = static_cast<std::int32_t>(noise.level);
    c.noise_suppression_analyze_linear_aec_output = noise.analyze_linear_aec_output;

    // The adaptive fields are normalised before they are copied, in line with toPipelineConfig,
    // which ignores them while the adaptive flag is clear.
    const GainController2Config gc =
        config.gain_controller2.value_or(GainController2Config{}).withAdaptiveDefaultsUnlessEnabled();
    c.gain_controller2_enabled = config.gain_controller2.has_value();
    c.gain_controller2_fixed_digital_gain_db = gc.fixed_digital_gain_db;
    c.gain_controller2_adaptive_digital_enabled = gc.adaptive_digital_enabled;
    c.gain_controller2_adaptive_headroom_db = gc.headroom_db;
    c.gain_controller2_adaptive_max_gain_db = gc.max_gain_db;
    c.gain_controller2_adaptive_initial_gain_db = gc.initial_gain_db;
    c.gain_controller2_adaptive_max_gain_change_db_per_second = gc.max_gain_change_db_per_second;
    c.gain_controller2_adaptive_max_output_noise_level_dbfs = gc.max_output_noise_level_dbfs;
    c.gain_controller2_input_volume_controller_enabled = gc.input_volume_controller_enabled;
    return c;
}

// The record starts zeroed, and a missing value leaves its field at 0 with its has_ flag at 0. A
// reader has to look at the flag first, since 0 can also be a real measurement.
WapStatistics toWapStatistics(const AudioProcessingStats& s) {
    WapStatistics out{};
    // Generic in the field type, so one helper serves measurements of different numeric types.
    // Flag and value are set together and cannot disagree.
    auto put = [](const auto& value, std::uint8_t& has, auto& field) {
        has = value.has_value() ? 1 : 0;
        if (value) field = *value;
    };
    put(s.echo_return_loss, out.has_echo_return_loss, out.echo_return_loss);
    put(s.echo_return_loss_enhancement, out.has_echo_return_loss_enhancement, out.echo_return_loss_enhancement);
    put(s.divergent_filter_fraction, out.has_divergent_filter_fraction, out.divergent_filter_fraction);
    put(s.delay_median_ms, out.has_delay_median_ms, out.delay_median_ms);
    put(s.delay_standard_deviation_ms, out.has_delay_standard_deviation_ms, out.delay_standard_deviation_ms);
    put(s.residual_echo_likelihood, out.has_residual_echo_likelihood, out.residual_echo_likelihood);
    put(s.residual_echo_likelihood_recent_max, out.has_residual_echo_likelihood_recent_max,
        out.residual_echo_likelihood_recent_max);
    put(s.delay_ms, out.has_delay_ms, out.delay_ms);
    return out;
}

}  // namespace tevrin::ffi

/*
 * Gathers the tuning values of the echo canceller in one plain record, split into nested groups
 * that are each declared together with the member holding them, so code reads a value as
 * config.delay.num_filters. A default-constructed record is complete, because the groups
 * initialise their own members. The delay estimator, for instance, takes its filter layout, step
 * sizes and thresholds from the delay group and its excitation limit from render_levels, all in
 * its constructor. validate rewrites the record it is given, so it has to run before components
 * are built from that record.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace tevrin {

// Configuration of the block echo canceller. Every component copies what it needs when it is
// built; a change takes effect only when the canceller is rebuilt. The member initialisers are
// the values the processing pipeline uses.
struct EchoCanceller3Config {
    struct Buffering {
        std::size_t excess_render_detection_interval_blocks = 250;
        std::size_t max_allowed_excess_render_blocks = 8;
    } buffering;

    struct RenderLevels {
        float active_render_limit = 100.f;
        // EchoPathDelayEstimator passes this limit to its matched filter, or the ds8 value below
        // when the down-sampling factor is 8. The filter squares the limit, multiplies it by its
        // length and adapts only while the render energy in its window exceeds the product: 150² ·
        // 512 taps = 11520000 at factor 4, and 20² · 256 taps = 102400 at factor 8.
        float poor_excitation_render_limit = 150.f;
        float poor_excitation_render_limit_ds8 = 20.f;
        float render_power_gain_db = 0.f;
    } render_levels;

    struct EchoModel {
        std::size_t noise_floor_hold = 50;
        std::size_t render_pre_window_size = 1;
        std::size_t render_post_window_size = 1;
        float min_noise_floor_power = 1638400.f;
        float stationary_gate_slope = 10.f;
        float noise_gate_power = 27509.42f;
        float noise_gate_slope = 0.3f;
        bool model_reverb_in_nonlinear_mode = true;
    } echo_model;

    struct Filter {
        // Without member initialisers, this type is filled by position in the defaults below, so a
        // field inserted or moved here shifts the numbers into other fields without a compile
        // error. A local variable declared without braces holds indeterminate values.
        struct RefinedConfiguration {
            std::size_t length_blocks;
            float leakage_converged;
            float leakage_diverged;
            float error_floor;
            float error_ceil;
            float noise_gate;
        };
        struct CoarseConfiguration {
            std::size_t length_blocks;
            float rate;
            float noise_gate;
        };

        RefinedConfiguration refined = {13, 0.00005f, 0.05f, 0.001f, 2.f, 20075344.f};
        CoarseConfiguration coarse = {13, 0.7f, 20075344.f};
        // The initial pair is one block shorter than the pair above and uses larger rates: refined
        // leakages of 0.005 and 0.5 against 0.00005 and 0.05, and a coarse rate of 0.9 against
        // 0.7. The error bounds and noise gates are the same.
        RefinedConfiguration refined_initial = {12, 0.005f, 0.5f, 0.001f, 2.f, 20075344.f};
        CoarseConfiguration coarse_initial = {12, 0.9f, 20075344.f};
        // Counted in blocks, unlike the next field, which is in seconds. With 64 samples in a
        // block, 250 blocks are 16000 samples.
        std::size_t config_change_duration_blocks = 250;
        float initial_state_seconds = 2.5f;
        int coarse_reset_hangover_blocks = 25;
        bool conservative_initial_phase = false;
        bool enable_coarse_filter_output_usage = true;
        bool use_linear_filter = true;
        bool high_pass_filter_echo_reference = false;
        bool export_linear_aec_output = false;
    } filter;

    struct Delay {
        struct DelaySelectionThresholds {
            int initial = 5;
            int converged = 20;
        };
        struct AlignmentMixing {
            bool downmix;
            bool adaptive_selection;
            float activity_power_threshold;
            bool prefer_first_two_channels;
        };

        std::size_t default_delay = 5;
        // Must lie in 1 .. 64, which the estimator and the decimator both check. Factor 4 turns a
        // block of 64 samples into a sub-block of 16. The factor also selects the decimator's
        // filter sections and the excitation limit, so changing it alters more than the resolution
        // of the delay.
        std::size_t down_sampling_factor = 4;
        // Sets the longest delay that can be found. At factor 4 a filter has 32 · 16 = 512 taps
        // and starts 24 · 16 = 384 samples after the one before, so five filters span 4 · 384 +
        // 512 = 2048 decimated samples, or 8192 samples of the band rate. Cost grows in proportion
        // to the count.
        std::size_t num_filters = 5;
        std::size_t delay_headroom_samples = 32;
        std::size_t hysteresis_limit_blocks = 1;
        std::size_t fixed_capture_delay_samples = 0;
        // Adaptation step of the matched filters until the lag aggregator reports a reliable
        // delay; the next field replaces it from then on. With both at 0.7 the switch has no
        // effect.
        float delay_estimate_smoothing = 0.7f;
        float delay_estimate_smoothing_delay_found = 0.7f;
        // Share of the capture energy that a matched filter's remaining error must stay below for
        // its lag to count: at 0.2 the filter has to explain more than 80 percent of it. Raising
        // the value admits weaker matches.
        float delay_candidate_detection_threshold = 0.2f;
        DelaySelectionThresholds delay_selection_thresholds;
        bool use_external_delay_estimator = false;
        bool log_warning_on_delay_changes = false;
        AlignmentMixing render_alignment_mixing = {false, true, 10000.f, true};
        AlignmentMixing capture_alignment_mixing = {false, true, 10000.f, false};
        // When set, the matched filter also keeps one error curve per filter and may report a
        // pre-echo lag earlier than the main peak. When clear, both reported lags are equal.
        bool detect_pre_echo = true;
    } delay;

    struct Erle {
        float min = 1.f;
        float max_l = 4.f;
        float max_h = 1.5f;
        bool onset_detection = true;
        std::size_t num_sections = 1;
        bool clamp_quality_estimate_to_zero = true;
        bool clamp_quality_estimate_to_one = true;
    } erle;

    struct EchoPathStrength {
        float default_gain = 1.f;
        float default_len = 0.83f;
        float nearend_len = 0.83f;
        bool echo_can_saturate = true;
        bool bounded_erl = false;
        bool erle_onset_compensation_in_dominant_nearend = false;
        bool use_conservative_tail_frequency_response = true;
    } echo_path_strength;

    struct EchoAudibility {
        float low_render_limit = 256.f;
        float normal_render_limit = 64.f;
        float floor_power = 128.f;
        float audibility_threshold_lf = 10.f;
        float audibility_threshold_mf = 10.f;
        float audibility_threshold_hf = 10.f;
        bool use_stationarity_properties = false;
        bool use_stationarity_properties_at_init = false;
    } echo_audibility;

    struct EchoRemovalControl {
        bool has_clock_drift = false;
        bool linear_and_stable_echo_path = false;
        // The pipeline copies its own echo-canceller setting here (false through the C interface).
        bool use_transparent_mode_probability = false;
    } echo_removal_control;

    struct ComfortNoise {
        float noise_floor_dbfs = -96.03406f;
    } comfort_noise;

    struct Suppressor {
        struct MaskingThresholds {
            float enr_transparent;
            float enr_suppress;
            float emr_transparent;
        };
        // Initialised by position in nested braces: three thresholds for mask_lf, three for
        // mask_hf, then the two factors. The near-end tuning below differs from the normal one
        // only in the enr thresholds, which are higher there.
        struct Tuning {
            MaskingThresholds mask_lf;
            MaskingThresholds mask_hf;
            float max_inc_factor;
            float max_dec_factor_lf;
        };
        struct DominantNearendDetection {
            float enr_threshold = 0.25f;
            float enr_exit_threshold = 10.f;
            float snr_threshold = 30.f;
            int hold_duration = 50;
            int trigger_threshold = 12;
            bool use_during_initial_phase = true;
            bool use_unbounded_echo_spectrum = true;
        };
        struct SubbandRegion {
            std::size_t low;
            std::size_t high;
        };
        struct SubbandNearendDetection {
            std::size_t nearend_average_blocks = 1;
            SubbandRegion subband1 = {1, 1};
            SubbandRegion subband2 = {1, 1};
            float nearend_threshold = 1.f;
            float snr_threshold = 1.f;
        };
        struct HighBandsSuppression {
            float enr_threshold = 1.f;
            float max_gain_during_echo = 1.f;
            float anti_howling_activation_threshold = 400.f;
            float anti_howling_gain = 1.f;
        };
        struct HighFrequencySuppression {
            int limiting_gain_band = 16;
            int bands_in_limiting_gain = 1;
        };

        std::size_t nearend_average_blocks = 4;
        Tuning normal_tuning = {{0.3f, 0.4f, 0.3f}, {0.07f, 0.1f, 0.3f}, 2.f, 0.25f};
        Tuning nearend_tuning = {{1.09f, 1.1f, 0.3f}, {0.1f, 0.3f, 0.3f}, 2.f, 0.25f};
        DominantNearendDetection dominant_nearend_detection;
        SubbandNearendDetection subband_nearend_detection;
        bool use_subband_nearend_detection = false;
        HighBandsSuppression high_bands_suppression;
        HighFrequencySuppression high_frequency_suppression;
        float floor_first_increase = 0.00001f;
        bool lf_smoothing_during_initial_phase = true;
        int last_permanent_lf_smoothing_band = 0;
        int last_lf_smoothing_band = 5;
        int last_lf_band = 5;
        int first_hf_band = 8;
        bool conservative_hf_suppression = false;
    } suppressor;

    struct MultiChannel {
        bool detect_stereo_content = true;
        float stereo_detection_threshold = 0.f;
        int stereo_detection_timeout_threshold_seconds = 300;
        float stereo_detection_hysteresis_seconds = 2.f;
    } multi_channel;
};

// Clamps every field to its allowed range in place; true when nothing had to change.
bool validate(EchoCanceller3Config& config);

// The record used when the render signal carries several channels.
EchoCanceller3Config createDefaultMultichannelConfig();

// Clamps the eight values of one suppressor tuning to 0 .. 100; true when none changed.
bool validateTuning(EchoCanceller3Config::Suppressor::Tuning& tuning);

}  // namespace tevrin

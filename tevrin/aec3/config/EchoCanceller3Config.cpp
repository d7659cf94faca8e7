/*
 * Supplies a multichannel variant of the default settings and forces any configuration into its
 * permitted ranges. validate walks through the sections, corrects values in place with the limit
 * helpers and collects in one flag whether all of them were already acceptable. Some bounds are
 * themselves settings, so those fields have to be corrected before the ones that depend on them.
 */
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace {

// Each limit returns true when the value was already inside its range.
bool limit(float& value, float min, float max) {
    // NaN fails every comparison, so std::clamp would hand it back unchanged; it is replaced by
    // the minimum instead. Infinities need no such case, since clamping moves them to a bound.
    if (std::isnan(value)) {
        value = min;
        return false;
    }
    const float clamped = std::clamp(value, min, max);
    const bool unchanged = clamped == value;
    value = clamped;
    return unchanged;
}

bool limit(std::size_t& value, std::size_t min, std::size_t max) {
    // std::clamp requires min <= max, which matters for the callers that pass another setting as a
    // bound.
    const std::size_t clamped = std::clamp(value, min, max);
    const bool unchanged = clamped == value;
    value = clamped;
    return unchanged;
}

bool limit(int& value, int min, int max) {
    const int clamped = std::clamp(value, min, max);
    const bool unchanged = clamped == value;
    value = clamped;
    return unchanged;
}

// Lower bound only: a length of 0 becomes 1, while large lengths pass unchanged.
bool floorOne(std::size_t& value) {
    if (value > 0) return true;
    value = 1;
    return false;
}

constexpr float kTwoToThe30 = 1073741824.f;  // 2^30

}  // namespace

// Starts from the struct's defaults and overrides only these fields. The coarse filter gets the
// same length and rate in its initial and normal setup, which also satisfies the rule in validate
// that the initial length may not exceed the normal one.
EchoCanceller3Config createDefaultMultichannelConfig() {
    EchoCanceller3Config config;
    config.filter.coarse.length_blocks = 11;
    config.filter.coarse.rate = 0.95f;
    config.filter.coarse_initial.length_blocks = 11;
    config.filter.coarse_initial.rate = 0.95f;
    config.suppressor.normal_tuning.max_inc_factor = 1.5f;
    config.suppressor.normal_tuning.max_dec_factor_lf = 0.35f;
    config.echo_removal_control.use_transparent_mode_probability = false;
    return config;
}

bool validateTuning(EchoCanceller3Config::Suppressor::Tuning& tuning) {
    // The &= operator does not short-circuit, so each later limit still runs and corrects its
    // value after ok has turned false.
    bool ok = true;
    ok &= limit(tuning.mask_lf.enr_transparent, 0.f, 100.f);
    ok &= limit(tuning.mask_lf.enr_suppress, 0.f, 100.f);
    ok &= limit(tuning.mask_lf.emr_transparent, 0.f, 100.f);
    ok &= limit(tuning.mask_hf.enr_transparent, 0.f, 100.f);
    ok &= limit(tuning.mask_hf.enr_suppress, 0.f, 100.f);
    ok &= limit(tuning.mask_hf.emr_transparent, 0.f, 100.f);
    ok &= limit(tuning.max_inc_factor, 0.f, 100.f);
    ok &= limit(tuning.max_dec_factor_lf, 0.f, 100.f);
    return ok;
}

// A false result means that something was corrected, not that config is unusable: by then the
// checked fields are in range. Calling it again on the corrected config returns true.
bool validate(EchoCanceller3Config& config) {
    bool ok = true;

    auto& levels = config.render_levels;
    ok &= limit(levels.active_render_limit, 0.f, kTwoToThe30);
    ok &= limit(levels.poor_excitation_render_limit, 0.f, kTwoToThe30);
    ok &= limit(levels.poor_excitation_render_limit_ds8, 0.f, kTwoToThe30);

    auto& model = config.echo_model;
    ok &= limit(model.noise_floor_hold, 0, 1000);
    ok &= limit(model.render_pre_window_size, 0, 100);
    ok &= limit(model.render_post_window_size, 0, 100);
    ok &= limit(model.min_noise_floor_power, 0.f, 2000000.f);
    ok &= limit(model.stationary_gate_slope, 0.f, 1000000.f);
    ok &= limit(model.noise_gate_power, 0.f, 1000000.f);
    ok &= limit(model.noise_gate_slope, 0.f, 1000000.f);

    auto& filter = config.filter;
    // Captures ok by reference, so a correction in either refined setup shows up in the final
    // result.
    const auto limitRefined = [&ok](EchoCanceller3Config::Filter::RefinedConfiguration& c) {
        ok &= floorOne(c.length_blocks);
        ok &= limit(c.leakage_converged, 0.f, 1000.f);
        ok &= limit(c.leakage_diverged, 0.f, 1000.f);
        ok &= limit(c.error_floor, 0.f, 1000.f);
        ok &= limit(c.error_ceil, 0.f, 100000000.f);
        ok &= limit(c.noise_gate, 0.f, 100000000.f);
    };
    const auto limitCoarse = [&ok](EchoCanceller3Config::Filter::CoarseConfiguration& c) {
        ok &= floorOne(c.length_blocks);
        ok &= limit(c.rate, 0.f, 1.f);
        ok &= limit(c.noise_gate, 0.f, 100000000.f);
    };
    limitRefined(filter.refined);
    limitRefined(filter.refined_initial);
    limitCoarse(filter.coarse);
    limitCoarse(filter.coarse_initial);
    // An initial filter may not be longer than its normal one: with 13 normal blocks, an initial
    // length of 20 becomes 13. The calls above have already raised the normal lengths to at least
    // 1, which keeps these ranges valid.
    ok &= limit(filter.refined_initial.length_blocks, 1, filter.refined.length_blocks);
    ok &= limit(filter.coarse_initial.length_blocks, 1, filter.coarse.length_blocks);
    ok &= limit(filter.config_change_duration_blocks, 0, 100000);
    ok &= limit(filter.initial_state_seconds, 0.f, 100.f);
    ok &= limit(filter.coarse_reset_hangover_blocks, 0, 250000);

    auto& delay = config.delay;
    ok &= limit(delay.default_delay, 0, 5000);
    // Only 4 and 8 are accepted, which turn a 64-sample block into 16 or 8 samples. Any other
    // value falls back to 4 rather than to the nearest choice, so 16 also becomes 4.
    if (delay.down_sampling_factor != 4 && delay.down_sampling_factor != 8) {
        delay.down_sampling_factor = 4;
        ok = false;
    }
    ok &= limit(delay.num_filters, 0, 5000);
    ok &= limit(delay.delay_headroom_samples, 0, 5000);
    ok &= limit(delay.hysteresis_limit_blocks, 0, 5000);
    ok &= limit(delay.fixed_capture_delay_samples, 0, 5000);
    ok &= limit(delay.delay_selection_thresholds.initial, 1, 250);
    ok &= limit(delay.delay_selection_thresholds.converged, 1, 250);
    ok &= limit(delay.delay_estimate_smoothing, 0.f, 1.f);
    ok &= limit(delay.delay_candidate_detection_threshold, 0.f, 1.f);

    auto& erle = config.erle;
    ok &= limit(erle.min, 1.f, 100000.f);
    ok &= limit(erle.max_l, 1.f, 100000.f);
    ok &= limit(erle.max_h, 1.f, 100000.f);
    // Resolves a conflict by lowering the minimum and leaving both maxima alone: a minimum of 4
    // with maxima of 4 and 1.5 becomes 1.5. As both maxima are at least 1 by now, the minimum
    // stays at or above 1.
    if (erle.min > erle.max_l || erle.min > erle.max_h) {
        erle.min = std::min(erle.max_l, erle.max_h);
        ok = false;
    }
    // The upper bound is the refined length, so this has to follow limitRefined(filter.refined).
    ok &= limit(erle.num_sections, 1, filter.refined.length_blocks);

    auto& strength = config.echo_path_strength;
    ok &= limit(strength.default_gain, 0.f, 1000000.f);
    ok &= limit(strength.default_len, -1.f, 1.f);
    ok &= limit(strength.nearend_len, -1.f, 1.f);

    auto& audibility = config.echo_audibility;
    ok &= limit(audibility.low_render_limit, 0.f, kTwoToThe30);
    ok &= limit(audibility.normal_render_limit, 0.f, kTwoToThe30);
    ok &= limit(audibility.floor_power, 0.f, kTwoToThe30);
    ok &= limit(audibility.audibility_threshold_lf, 0.f, kTwoToThe30);
    ok &= limit(audibility.audibility_threshold_mf, 0.f, kTwoToThe30);
    ok &= limit(audibility.audibility_threshold_hf, 0.f, kTwoToThe30);

    ok &= limit(config.comfort_noise.noise_floor_dbfs, -200.f, 0.f);

    auto& suppressor = config.suppressor;
    ok &= limit(suppressor.nearend_average_blocks, 1, 5000);
    ok &= validateTuning(suppressor.normal_tuning);
    ok &= validateTuning(suppressor.nearend_tuning);

    auto& dominant = suppressor.dominant_nearend_detection;
    ok &= limit(dominant.enr_threshold, 0.f, 1000000.f);
    ok &= limit(dominant.snr_threshold, 0.f, 1000000.f);
    ok &= limit(dominant.hold_duration, 0, 10000);
    ok &= limit(dominant.trigger_threshold, 0, 10000);

    auto& subband = suppressor.subband_nearend_detection;
    ok &= limit(subband.nearend_average_blocks, 1, 1024);
    // The low end is settled first because it is the lower bound for the high end. Low 70 and high
    // 10 thus both become 65, the number of spectrum bins; equal ends are allowed.
    ok &= limit(subband.subband1.low, 0, 65);
    ok &= limit(subband.subband1.high, subband.subband1.low, 65);
    ok &= limit(subband.subband2.low, 0, 65);
    ok &= limit(subband.subband2.high, subband.subband2.low, 65);
    ok &= limit(subband.nearend_threshold, 0.f, 1.0e24f);
    ok &= limit(subband.snr_threshold, 0.f, 1.0e24f);

    auto& highBands = suppressor.high_bands_suppression;
    ok &= limit(highBands.enr_threshold, 0.f, 1000000.f);
    ok &= limit(highBands.max_gain_during_echo, 0.f, 1.f);
    ok &= limit(highBands.anti_howling_activation_threshold, 0.f, kTwoToThe30);
    ok &= limit(highBands.anti_howling_gain, 0.f, 1.f);

    auto& highFrequency = suppressor.high_frequency_suppression;
    ok &= limit(highFrequency.limiting_gain_band, 1, 64);
    // Keeps start plus count within 64, so a start of 60 with 10 bands is cut to 4. The start was
    // limited to 64 just before, so the difference cannot go below zero.
    ok &= limit(highFrequency.bands_in_limiting_gain, 0, 64 - highFrequency.limiting_gain_band);

    ok &= limit(suppressor.floor_first_increase, 0.f, 1000000.f);
    ok &= limit(suppressor.last_permanent_lf_smoothing_band, 0, 64);
    ok &= limit(suppressor.last_lf_smoothing_band, 0, 64);
    // Stops at 63 so that the next bound, last_lf_band + 1, never exceeds 64.
    ok &= limit(suppressor.last_lf_band, 0, 63);
    // Keeps the high range strictly above the low one: with last_lf_band at 5, a first_hf_band of
    // 3 becomes 6.
    ok &= limit(suppressor.first_hf_band, suppressor.last_lf_band + 1, 64);

    return ok;
}

}  // namespace tevrin

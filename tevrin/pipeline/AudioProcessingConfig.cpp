/*
 * Decides whether a configuration section holds values the pipeline can run with, and words the
 * error for a rejected stream format. Where a check has ranges, finiteness is tested first, since
 * a comparison with NaN is false and would let it slip past the range tests. The checks only
 * report: the caller's section stays unaltered, and dropping it is left to the caller.
 */
#include "tevrin/pipeline/AudioProcessingConfig.hpp"

#include <cmath>
#include <initializer_list>

namespace tevrin {
namespace {

bool allFinite(std::initializer_list<float> values) {
    for (float v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

bool tuningFinite(const SuppressorTuning::Tuning& t) {
    return allFinite({t.mask_lf.enr_transparent, t.mask_lf.enr_suppress, t.mask_lf.emr_transparent,
                      t.mask_hf.enr_transparent, t.mask_hf.enr_suppress, t.mask_hf.emr_transparent, t.max_inc_factor,
                      t.max_dec_factor_lf});
}

}  // namespace

bool isValid(const AudioProcessingConfig::PreAmplifier& section) { return std::isfinite(section.fixed_gain_factor); }

bool isValid(const AudioProcessingConfig::CaptureLevelAdjustment& section) {
    return allFinite({section.pre_gain_factor, section.post_gain_factor});
}

bool isValid(const GainController2Config& c) {
    if (!allFinite({c.fixed_digital_gain_db, c.headroom_db, c.max_gain_db, c.initial_gain_db,
                    c.max_gain_change_db_per_second, c.max_output_noise_level_dbfs})) {
        return false;
    }
    // These ranges count only while the adaptive stage is on, though the finiteness test above
    // covers its fields even when it is off. Zero headroom and zero initial gain pass; a zero
    // maximum gain or change rate does not.
    if (c.adaptive_digital_enabled &&
        (c.headroom_db < 0.0f || c.max_gain_db <= 0.0f || c.initial_gain_db < 0.0f ||
         c.max_gain_change_db_per_second <= 0.0f || c.max_output_noise_level_dbfs > 0.0f)) {
        return false;
    }
    // Gains the adaptive stage applies as linear factors: beyond float range they turn silence into NaN.
    if (c.adaptive_digital_enabled && (!std::isfinite(std::pow(10.0f, c.max_gain_db / 20.0f)) ||
                                       !std::isfinite(std::pow(10.0f, c.initial_gain_db / 20.0f)))) {
        // For example, 800 dB would be a factor of 10^40, above the float maximum of about 3.4e38.
        return false;
    }
    // Half-open range: 0 and 49.9 dB pass, 50 dB is refused, whether or not the adaptive stage is
    // on.
    return c.fixed_digital_gain_db >= 0.0f && c.fixed_digital_gain_db < 50.0f;
}

bool isValid(const SuppressorTuning& tuning) {
    const auto& dominant = tuning.dominant_nearend_detection;
    if (!tuningFinite(tuning.normal_tuning) || !tuningFinite(tuning.nearend_tuning) ||
        !allFinite({dominant.enr_threshold, dominant.enr_exit_threshold, dominant.snr_threshold,
                    tuning.floor_first_increase, tuning.subband_nearend_detection.nearend_threshold,
                    tuning.subband_nearend_detection.snr_threshold, tuning.high_bands_suppression.enr_threshold,
                    tuning.high_bands_suppression.max_gain_during_echo,
                    tuning.high_bands_suppression.anti_howling_activation_threshold,
                    tuning.high_bands_suppression.anti_howling_gain})) {
        return false;
    }
    // The validators get copies, so nothing they write reaches the caller's tuning.
    SuppressorTuning::Tuning normal = tuning.normal_tuning;
    SuppressorTuning::Tuning nearend = tuning.nearend_tuning;
    if (!validateTuning(normal) || !validateTuning(nearend)) return false;
    EchoCanceller3Config config;
    config.suppressor = tuning;
    return validate(config);
}

std::string Error::message() const {
    switch (kind) {
        // A rate of 4000 reads "invalid sample rate 4000 (must be 8000..=384000)".
        case Kind::InvalidSampleRate:
            return "invalid sample rate " + std::to_string(rate) + " (must be " + std::to_string(kMinRateHz) +
                   "..=" + std::to_string(kMaxRateHz) + ")";
        case Kind::InvalidChannelCount: return "invalid channel count " + std::to_string(count);
        case Kind::ChannelMismatch:
            return "channel mismatch: output (" + std::to_string(outputCount) + ") must be 1 or match input (" +
                   std::to_string(count) + ")";
        case Kind::StreamParameterClamped: return "stream parameter was clamped";
    }
    // Reached only with a kind outside the enumerators, since each case above returns.
    return {};
}

}  // namespace tevrin

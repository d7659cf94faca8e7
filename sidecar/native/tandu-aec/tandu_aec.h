#ifndef TANDU_AEC_H
#define TANDU_AEC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define TANDU_STATIC_ASSERT(condition, message) static_assert(condition, message)
#define TANDU_ALIGNOF(type) alignof(type)
#define TANDU_NOEXCEPT noexcept
#else
#define TANDU_NOEXCEPT
#define TANDU_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#define TANDU_ALIGNOF(type) _Alignof(type)
#endif

/* Generalised cross-correlation with phase transform of two signals of n floats each.
 * Writes the largest normalised correlation magnitude within lags -min(max_lag, n/2) ..
 * +min(max_lag, n/2) to *peak_out (about 1.0 for identical broadband signals) and its lag to
 * *lag_out; a positive lag means that a is a delayed copy of b. Non-finite samples count as 0.
 * Returns 0 on success, -1 if a pointer is NULL (checked first), -2 if n is not a power of two
 * between 2 and 2^20. Nothing is written on failure. Reentrant. */
int32_t tandu_gcc_phat(const float* a, const float* b, size_t n, size_t max_lag, float* peak_out, int32_t* lag_out);

/* ---- The audio processing engine ------------------------------------------------------------
 * One handle processes one capture (microphone) and one render (loudspeaker) stream in 10 ms
 * frames: rate / 100 samples per channel. Float samples are on the ±1.0 scale; 16-bit samples
 * are interleaved. A handle is driven by one thread at a time, render and capture calls included.
 *
 * Results: 0 success; -1 a NULL handle or required pointer, or a float call naming more than 8
 * channels; -3 an invalid sample rate (outside 8000..384000 Hz); -4 an invalid channel count
 * (0, or more than 8 for the 16-bit calls and wap_initialize) or an output channel count other
 * than 1 or the input's; -5 a clamped parameter; -6 a 16-bit buffer shorter than one frame.
 * A format error still writes a fallback output (silence, a copy or the first input channel).
 * Non-finite float samples are processed as 0. No function throws or stops the process for any
 * argument a caller can pass, except out-of-bounds buffers and memory exhaustion. */

typedef struct WapAudioProcessing WapAudioProcessing;

/* A stream format. Negative values count as 0; the channel count then keeps its low 16 bits. */
typedef struct WapStreamConfig {
    int32_t sample_rate_hz;
    int32_t num_channels;
} WapStreamConfig;

/* The pipeline configuration. Flags are one byte, read by their lowest bit. A disabled stage
 * ignores its fields and reads back with their defaults. Sections that cannot run (non-finite
 * gains, a gain controller out of range, a suppressor tuning outside its limits) are dropped. */
typedef struct WapConfig {
    int32_t max_processing_rate_hz; /* exactly 32000 selects 32000, anything else 48000 */
    uint8_t multi_channel_render;
    uint8_t multi_channel_capture;
    int32_t capture_downmix_method; /* low byte; lowest bit 0 averages, 1 takes channel 0 */
    uint8_t pre_amplifier_enabled;
    float pre_amplifier_fixed_gain_factor;
    uint8_t capture_level_adjustment_enabled;
    float capture_level_adjustment_pre_gain_factor;
    float capture_level_adjustment_post_gain_factor;
    uint8_t analog_mic_gain_emulation_enabled;
    int32_t analog_mic_gain_emulation_initial_level; /* clamped to 0..255 */
    uint8_t high_pass_filter_enabled;
    uint8_t high_pass_filter_apply_in_full_band;
    uint8_t echo_canceller_enabled;
    uint8_t echo_canceller_enforce_high_pass_filtering;
    uint8_t echo_canceller_suppressor_tuning_enabled;
    float suppressor_normal_mask_lf_enr_transparent;
    float suppressor_normal_mask_lf_enr_suppress;
    float suppressor_normal_mask_lf_emr_transparent;
    float suppressor_normal_mask_hf_enr_transparent;
    float suppressor_normal_mask_hf_enr_suppress;
    float suppressor_normal_mask_hf_emr_transparent;
    float suppressor_normal_max_inc_factor;
    float suppressor_normal_max_dec_factor_lf;
    float suppressor_nearend_mask_lf_enr_transparent;
    float suppressor_nearend_mask_lf_enr_suppress;
    float suppressor_nearend_mask_lf_emr_transparent;
    float suppressor_nearend_mask_hf_enr_transparent;
    float suppressor_nearend_mask_hf_enr_suppress;
    float suppressor_nearend_mask_hf_emr_transparent;
    float suppressor_nearend_max_inc_factor;
    float suppressor_nearend_max_dec_factor_lf;
    float dominant_nearend_enr_threshold;
    float dominant_nearend_enr_exit_threshold;
    float dominant_nearend_snr_threshold;
    int32_t dominant_nearend_hold_duration;
    int32_t dominant_nearend_trigger_threshold;
    uint8_t dominant_nearend_use_during_initial_phase;
    uint8_t dominant_nearend_use_unbounded_echo_spectrum;
    uint8_t reserved_0x86[2]; /* the near-end detection block ends on a 4-byte boundary */
    uint8_t noise_suppression_enabled;
    int32_t noise_suppression_level; /* low byte: 0, 1, 2, anything else 3 */
    uint8_t noise_suppression_analyze_linear_aec_output;
    uint8_t gain_controller2_enabled;
    float gain_controller2_fixed_digital_gain_db;
    uint8_t gain_controller2_adaptive_digital_enabled;
    float gain_controller2_adaptive_headroom_db;
    float gain_controller2_adaptive_max_gain_db;
    float gain_controller2_adaptive_initial_gain_db;
    float gain_controller2_adaptive_max_gain_change_db_per_second;
    float gain_controller2_adaptive_max_output_noise_level_dbfs;
    uint8_t gain_controller2_input_volume_controller_enabled;
} WapConfig;

/* Each value is 0 unless its flag is 1. */
typedef struct WapStatistics {
    uint8_t has_echo_return_loss;
    double echo_return_loss;
    uint8_t has_echo_return_loss_enhancement;
    double echo_return_loss_enhancement;
    uint8_t has_divergent_filter_fraction;
    double divergent_filter_fraction;
    uint8_t has_delay_median_ms;
    int32_t delay_median_ms;
    uint8_t has_delay_standard_deviation_ms;
    int32_t delay_standard_deviation_ms;
    uint8_t has_residual_echo_likelihood;
    double residual_echo_likelihood;
    uint8_t has_residual_echo_likelihood_recent_max;
    double residual_echo_likelihood_recent_max;
    uint8_t has_delay_ms;
    int32_t delay_ms;
} WapStatistics;

TANDU_STATIC_ASSERT(sizeof(WapStreamConfig) == 8, "WapStreamConfig is 8 bytes");
TANDU_STATIC_ASSERT(offsetof(WapStreamConfig, num_channels) == 4, "WapStreamConfig layout");
TANDU_STATIC_ASSERT(sizeof(WapConfig) == 180 && TANDU_ALIGNOF(WapConfig) == 4, "WapConfig is 180 bytes");
TANDU_STATIC_ASSERT(offsetof(WapConfig, multi_channel_capture) == 0x05, "WapConfig layout");
TANDU_STATIC_ASSERT(offsetof(WapConfig, capture_downmix_method) == 0x08, "WapConfig layout");
TANDU_STATIC_ASSERT(offsetof(WapConfig, pre_amplifier_fixed_gain_factor) == 0x10, "WapConfig layout");
TANDU_STATIC_ASSERT(offsetof(WapConfig, analog_mic_gain_emulation_initial_level) == 0x24, "WapConfig layout");
TANDU_STATIC_ASSERT(offsetof(WapConfig, high_pass_filter_enabled) == 0x28, "WapConfig layout");
TANDU_STATIC_ASSERT(offsetof(WapConfig, echo_canceller_suppressor_tuning_enabled) == 0x2c, "WapConfig layout");
TANDU_STATIC_ASSERT(offsetof(WapConfig, suppressor_normal_mask_lf_enr_transparent) == 0x30, "WapConfig layout");
TANDU_STATIC_ASSERT(offsetof(WapConfig, suppressor_nearend_mask_lf_enr_transparent) == 0x50, "WapConfig layout");
TANDU_STATIC_ASSERT(offsetof(WapConfig, dominant_nearend_enr_threshold) == 0x70, "WapConfig layout");
TANDU_STATIC_ASSERT(offsetof(WapConfig, dominant_nearend_use_during_initial_phase) == 0x84, "WapConfig layout");
TANDU_STATIC_ASSERT(offsetof(WapConfig, noise_suppression_enabled) == 0x88, "WapConfig layout");
TANDU_STATIC_ASSERT(offsetof(WapConfig, noise_suppression_level) == 0x8c, "WapConfig layout");
TANDU_STATIC_ASSERT(offsetof(WapConfig, gain_controller2_enabled) == 0x91, "WapConfig layout");
TANDU_STATIC_ASSERT(offsetof(WapConfig, gain_controller2_fixed_digital_gain_db) == 0x94, "WapConfig layout");
TANDU_STATIC_ASSERT(offsetof(WapConfig, gain_controller2_adaptive_headroom_db) == 0x9c, "WapConfig layout");
TANDU_STATIC_ASSERT(offsetof(WapConfig, gain_controller2_input_volume_controller_enabled) == 0xb0, "WapConfig layout");
TANDU_STATIC_ASSERT(sizeof(WapStatistics) == 104 && TANDU_ALIGNOF(WapStatistics) == 8, "WapStatistics is 104 bytes");
TANDU_STATIC_ASSERT(offsetof(WapStatistics, echo_return_loss_enhancement) == 24, "WapStatistics layout");
TANDU_STATIC_ASSERT(offsetof(WapStatistics, delay_median_ms) == 52, "WapStatistics layout");
TANDU_STATIC_ASSERT(offsetof(WapStatistics, delay_standard_deviation_ms) == 60, "WapStatistics layout");
TANDU_STATIC_ASSERT(offsetof(WapStatistics, residual_echo_likelihood) == 72, "WapStatistics layout");
TANDU_STATIC_ASSERT(offsetof(WapStatistics, residual_echo_likelihood_recent_max) == 88, "WapStatistics layout");
TANDU_STATIC_ASSERT(offsetof(WapStatistics, has_delay_ms) == 96, "WapStatistics layout");
TANDU_STATIC_ASSERT(offsetof(WapStatistics, delay_ms) == 100, "WapStatistics layout");

/* The defaults: every stage off, each field showing its default value. */
WapConfig wap_config_default(void) TANDU_NOEXCEPT;
/* A handle with the default configuration, both streams 16000 Hz mono. Never NULL. */
WapAudioProcessing* wap_create(void) TANDU_NOEXCEPT;
/* A handle with the given configuration, both streams 16000 Hz mono; NULL for a NULL config. */
WapAudioProcessing* wap_create_with_config(const WapConfig* config) TANDU_NOEXCEPT;
/* NULL is ignored. */
void wap_destroy(WapAudioProcessing* apm) TANDU_NOEXCEPT;
/* -1 for a NULL handle or config; rebuilds only what the change needs. */
int32_t wap_apply_config(WapAudioProcessing* apm, const WapConfig* config) TANDU_NOEXCEPT;
int32_t wap_get_config(const WapAudioProcessing* apm, WapConfig* config) TANDU_NOEXCEPT;
/* Checks the formats as the processing calls do (a render input without channels is kept);
 * on an error nothing changes. Otherwise rebuilds the pipeline: adaptation is lost. */
int32_t wap_initialize(WapAudioProcessing* apm, WapStreamConfig capture_input, WapStreamConfig capture_output,
                       WapStreamConfig render_input, WapStreamConfig render_output) TANDU_NOEXCEPT;

/* One 10 ms capture frame: src holds one pointer per input channel (NULL allowed with no
 * channels), dst one per output channel. */
int32_t wap_process_stream_f32(WapAudioProcessing* apm, const float* const* src, WapStreamConfig input,
                               WapStreamConfig output, float* const* dst) TANDU_NOEXCEPT;
/* One render frame; dst receives the unprocessed frame in the output format. */
int32_t wap_process_reverse_stream_f32(WapAudioProcessing* apm, const float* const* src, WapStreamConfig input,
                                       WapStreamConfig output, float* const* dst) TANDU_NOEXCEPT;
/* Interleaved 16-bit frames; lengths in samples. */
int32_t wap_process_stream_i16(WapAudioProcessing* apm, const int16_t* src, int32_t src_len, WapStreamConfig input,
                               WapStreamConfig output, int16_t* dst, int32_t dst_len) TANDU_NOEXCEPT;
int32_t wap_process_reverse_stream_i16(WapAudioProcessing* apm, const int16_t* src, int32_t src_len,
                                       WapStreamConfig input, WapStreamConfig output, int16_t* dst,
                                       int32_t dst_len) TANDU_NOEXCEPT;

/* Clamped to 0..500 ms (-5 when clamped) and stored. The echo canceller estimates the delay
 * itself: the value reaches it but does not change its alignment or its output. */
int32_t wap_set_stream_delay_ms(WapAudioProcessing* apm, int32_t delay_ms) TANDU_NOEXCEPT;
int32_t wap_stream_delay_ms(const WapAudioProcessing* apm) TANDU_NOEXCEPT;
int32_t wap_set_stream_analog_level(WapAudioProcessing* apm, int32_t level) TANDU_NOEXCEPT;
/* The last frame's recommendation, else the last level set, else 255; 0 for NULL. */
int32_t wap_recommended_stream_analog_level(const WapAudioProcessing* apm) TANDU_NOEXCEPT;
/* Queued for the next capture frame; non-finite gains are ignored. */
int32_t wap_set_capture_pre_gain(WapAudioProcessing* apm, float gain) TANDU_NOEXCEPT;
int32_t wap_set_capture_post_gain(WapAudioProcessing* apm, float gain) TANDU_NOEXCEPT;
int32_t wap_set_capture_fixed_post_gain(WapAudioProcessing* apm, float gain_db) TANDU_NOEXCEPT;
int32_t wap_set_playout_volume(WapAudioProcessing* apm, int32_t volume) TANDU_NOEXCEPT;
int32_t wap_set_playout_audio_device(WapAudioProcessing* apm, int32_t id, int32_t max_volume) TANDU_NOEXCEPT;
int32_t wap_set_capture_output_used(WapAudioProcessing* apm, bool used) TANDU_NOEXCEPT;
int32_t wap_get_statistics(const WapAudioProcessing* apm, WapStatistics* stats) TANDU_NOEXCEPT;
/* A static string; not to be freed. */
const char* wap_version(void) TANDU_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TANDU_AEC_H */

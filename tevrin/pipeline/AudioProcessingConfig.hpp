#pragma once

#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/ns/NsCommon.hpp"
#include "tevrin/pipeline/GainController2.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tevrin {

// Replaces the suppressor section of the echo canceller configuration as a whole.
using SuppressorTuning = EchoCanceller3Config::Suppressor;

// The pipeline configuration; an absent section switches its stage off.
struct AudioProcessingConfig {
    struct Pipeline {
        // 32000 or 48000.
        std::int32_t max_processing_rate = 32000;
        bool multi_channel_render = true;
        bool multi_channel_capture = true;
        // Lowest bit 0: average all channels; 1: take the first channel.
        std::uint8_t capture_downmix_method = 0;

        friend bool operator==(const Pipeline&, const Pipeline&) = default;
    };
    struct PreAmplifier {
        float fixed_gain_factor = 1.0f;
    };
    struct AnalogMicGainEmulation {
        std::uint8_t initial_level = 255;
    };
    struct CaptureLevelAdjustment {
        float pre_gain_factor = 1.0f;
        float post_gain_factor = 1.0f;
        std::optional<AnalogMicGainEmulation> analog_mic_gain_emulation;
    };
    struct HighPassFilter {
        bool apply_in_full_band = true;
    };
    struct EchoCanceller {
        bool enforce_high_pass_filtering = true;
        bool aec_state_mode_flag = false;
        std::optional<SuppressorTuning> suppressor_tuning;
    };
    struct NoiseSuppression {
        ns::NsLevel level = ns::NsLevel::Moderate;
        bool analyze_linear_aec_output = false;
    };

    Pipeline pipeline;
    std::optional<PreAmplifier> pre_amplifier;
    std::optional<CaptureLevelAdjustment> capture_level_adjustment;
    std::optional<HighPassFilter> high_pass_filter;
    std::optional<EchoCanceller> echo_canceller;
    std::optional<NoiseSuppression> noise_suppression;
    std::optional<GainController2Config> gain_controller2;

    static AudioProcessingConfig defaults() { return {}; }
};

// Rules for the sections the pipeline cannot run safely with: gains must be finite, the gain
// controller within its ranges, the suppressor tuning finite and unchanged by the canceller's own
// limits.
bool isValid(const AudioProcessingConfig::PreAmplifier& section);
bool isValid(const AudioProcessingConfig::CaptureLevelAdjustment& section);
bool isValid(const GainController2Config& section);
bool isValid(const SuppressorTuning& tuning);

// Statistics of the capture path; an entry stays absent until it is first written.
struct AudioProcessingStats {
    std::optional<double> echo_return_loss;
    std::optional<double> echo_return_loss_enhancement;
    std::optional<double> divergent_filter_fraction;
    std::optional<std::int32_t> delay_median_ms;
    std::optional<std::int32_t> delay_standard_deviation_ms;
    std::optional<double> residual_echo_likelihood;
    std::optional<double> residual_echo_likelihood_recent_max;
    std::optional<std::int32_t> delay_ms;
};

// A setting queued by the host and applied at the start of the next capture frame.
struct RuntimeSetting {
    enum class Type : std::uint8_t {
        CapturePreGain = 0,
        CapturePostGain = 1,
        CaptureFixedPostGain = 2,
        PlayoutVolumeChange = 3,
        PlayoutAudioDeviceChange = 4,
        CaptureOutputUsed = 5,
    };
    Type type = Type::CapturePreGain;
    float floatValue = 0.0f;
    std::int32_t intValue = 0;
    std::int32_t maxVolume = 0;
    bool boolValue = false;
};

// A rejected stream format. The kinds keep their order: the C interface maps them by position.
struct Error {
    enum class Kind : std::uint16_t {
        InvalidSampleRate = 0,
        InvalidChannelCount = 1,
        ChannelMismatch = 2,
        StreamParameterClamped = 3,
    };
    Kind kind = Kind::InvalidSampleRate;
    std::uint32_t rate = 0;
    std::uint16_t count = 0;
    std::uint16_t outputCount = 0;

    static constexpr std::uint32_t kMinRateHz = 8000;
    static constexpr std::uint32_t kMaxRateHz = 384000;

    std::string message() const;
};

}  // namespace tevrin

#pragma once

#include "tevrin/pipeline/AudioProcessingConfig.hpp"
#include "tevrin/pipeline/AudioProcessingImpl.hpp"
#include "tevrin/pipeline/StreamConfig.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tevrin {

// The result of a format check: nothing, or the error of the first rejected format.
using FormatResult = std::optional<Error>;

// The format check of every processing call, float and 16-bit forms alike. On an error the
// output gets the fallback (silence, a copy, or the first input channel) and the pipeline is
// not touched.
FormatResult checkFormats(const StreamConfig& input, const StreamConfig& output,
                          std::span<const std::span<const float>> source,
                          std::span<const std::span<float>> destination);
FormatResult checkFormatsI16(const StreamConfig& input, const StreamConfig& output,
                             std::span<const std::int16_t> source, std::span<std::int16_t> destination);
// The same rules without an output to fill.
FormatResult checkFormats(const StreamConfig& input, const StreamConfig& output);

// The engine's public object: one capture and one render stream in 10 ms frames. Formats are
// checked here; the pipeline sees only accepted ones. Runtime settings are queued for the next
// capture frame.
class AudioProcessing {
public:
    // The default configuration, both streams 16000 Hz mono, no residual echo detector.
    AudioProcessing();
    // The configuration is validated as applyConfig does: an invalid section is dropped.
    AudioProcessing(const AudioProcessingConfig& config, const StreamConfig& captureConfig,
                    const StreamConfig& renderConfig, bool withEchoDetector);

    // Stores the capture and render input formats and rebuilds the pipeline. A capture pair the
    // processing calls would reject, or a render pair with channels that they would reject, is
    // refused with its error and changes nothing; a render input without channels is kept.
    FormatResult initialize(const StreamConfig& captureInput, const StreamConfig& captureOutput,
                            const StreamConfig& renderInput, const StreamConfig& renderOutput);
    // Invalid sections (non-finite gains, a gain controller out of range, a suppressor tuning
    // the canceller would have to clamp) are dropped.
    void applyConfig(const AudioProcessingConfig& config);

    FormatResult processCapture(std::span<const std::span<const float>> source, const StreamConfig& input,
                                const StreamConfig& output, std::span<const std::span<float>> destination);
    FormatResult processCaptureI16(std::span<const std::int16_t> source, const StreamConfig& input,
                                   const StreamConfig& output, std::span<std::int16_t> destination);
    FormatResult processRender(std::span<const std::span<const float>> source, const StreamConfig& input,
                               const StreamConfig& output, std::span<const std::span<float>> destination);
    FormatResult processRenderI16(std::span<const std::int16_t> source, const StreamConfig& input,
                                  const StreamConfig& output, std::span<std::int16_t> destination);

    void setCapturePreGain(float gain) { queue({.type = RuntimeSetting::Type::CapturePreGain, .floatValue = gain}); }
    void setCapturePostGain(float gain) { queue({.type = RuntimeSetting::Type::CapturePostGain, .floatValue = gain}); }
    void setCaptureFixedPostGain(float gainDb) {
        queue({.type = RuntimeSetting::Type::CaptureFixedPostGain, .floatValue = gainDb});
    }
    void setPlayoutVolume(std::int32_t volume) {
        queue({.type = RuntimeSetting::Type::PlayoutVolumeChange, .intValue = volume});
    }
    void setPlayoutAudioDevice(std::int32_t id, std::int32_t maxVolume) {
        queue({.type = RuntimeSetting::Type::PlayoutAudioDeviceChange, .intValue = id, .maxVolume = maxVolume});
    }
    void setCaptureOutputUsed(bool used) {
        queue({.type = RuntimeSetting::Type::CaptureOutputUsed, .boolValue = used});
    }

    // Clamped to 0..500 ms and stored; StreamParameterClamped when it had to be clamped. The
    // canceller estimates the delay itself and does not align by this value.
    FormatResult setStreamDelayMs(std::int32_t delayMs);
    std::int32_t streamDelayMs() const { return streamDelayMs_; }
    void setStreamAnalogLevel(std::int32_t level) { impl_.setStreamAnalogLevel(level); }
    // The last frame's recommendation, else the last level given, else 255.
    std::int32_t recommendedStreamAnalogLevel() const;

    const AudioProcessingStats& statistics() const { return impl_.statistics(); }
    const AudioProcessingConfig& config() const { return impl_.config(); }
    const StreamConfig& captureConfig() const { return captureConfig_; }
    const StreamConfig& renderConfig() const { return renderConfig_; }
    AudioProcessingImpl& pipeline() { return impl_; }
    const AudioProcessingImpl& pipeline() const { return impl_; }

    static constexpr std::int32_t kMaxStreamDelayMs = 500;

private:
    void queue(const RuntimeSetting& setting) { impl_.setRuntimeSetting(setting); }

    AudioProcessingImpl impl_;
    StreamConfig captureConfig_{16000, 1};
    StreamConfig renderConfig_{16000, 1};
    std::int32_t streamDelayMs_ = 0;
    bool streamDelaySet_ = false;
};

// Drops the sections of a configuration that the pipeline cannot run with (see applyConfig).
AudioProcessingConfig validated(const AudioProcessingConfig& config);

}  // namespace tevrin

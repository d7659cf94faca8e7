/*
 * Guards the entrance to the pipeline: formats and settings are checked here, and impl_ does the
 * processing. The process calls run checkFormats() or checkFormatsI16() first; on an error impl_
 * is not called, and the check has already put source samples or silence into the destination
 * where it could. initialize() applies the same format rules without touching audio. Settings pass
 * through validated(), both at construction and in applyConfig(), which drops unusable parts
 * instead of failing. An empty FormatResult means success.
 */
#include "tevrin/pipeline/AudioProcessing.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace {

// The cast turns a negative rate into a large one, -1 into 4294967295, so the sign is tested on
// the original value.
bool validFormat(const StreamConfig& f) {
    const auto rate = static_cast<std::uint32_t>(f.sampleRateHz);
    return f.sampleRateHz >= 0 && rate >= Error::kMinRateHz && rate <= Error::kMaxRateHz && f.numChannels >= 1;
}

// Expects a format that validFormat() refused. A missing channel is reported ahead of a bad rate,
// so a format with both problems names only the channel count; a negative rate appears in its
// wrapped unsigned form.
Error errorOf(const StreamConfig& f) {
    if (f.numChannels == 0) return {.kind = Error::Kind::InvalidChannelCount, .count = 0};
    return {.kind = Error::Kind::InvalidSampleRate, .rate = static_cast<std::uint32_t>(f.sampleRateHz)};
}

std::size_t framesOf(const StreamConfig& f) { return f.numFrames(); }

}  // namespace

FormatResult checkFormats(const StreamConfig& input, const StreamConfig& output) {
    const bool inputValid = validFormat(input);
    const bool outputValid = validFormat(output);
    // The output must keep the input's channel count or be mono: 2 to 2 and 2 to 1 pass, 1 to 2
    // does not.
    if (inputValid && outputValid && (output.numChannels == input.numChannels || output.numChannels == 1)) {
        return std::nullopt;
    }
    // The order ranks the errors: input, output, then the pairing. ChannelMismatch therefore means
    // that both formats are valid on their own.
    if (!inputValid) return errorOf(input);
    if (!outputValid) return errorOf(output);
    return Error{.kind = Error::Kind::ChannelMismatch, .count = input.numChannels, .outputCount = output.numChannels};
}

// Adds a fallback to the plain check: on an error the destination is still filled as far as the
// formats allow, and on success it is left for the processing to write.
FormatResult checkFormats(const StreamConfig& input, const StreamConfig& output,
                          std::span<const std::span<const float>> source,
                          std::span<const std::span<float>> destination) {
    FormatResult error = checkFormats(input, output);
    if (!error || output.numChannels == 0) return error;
    const std::size_t n = framesOf(output);
    // Samples copied between different rates would play at the wrong speed, so the frame becomes
    // silence, as it does when the input has no channels.
    if (input.numChannels == 0 || input.sampleRateHz != output.sampleRateHz) {
        for (const std::span<float>& channel : destination) {
            std::fill_n(channel.begin(), std::min(channel.size(), n), 0.0f);
        }
    } else if (input.numChannels == output.numChannels) {
        // The formats were refused, so the real list and run lengths set the limits here, along
        // with n.
        const std::size_t channels = std::min(source.size(), destination.size());
        for (std::size_t c = 0; c < channels; ++c) {
            const std::size_t count = std::min(std::min(destination[c].size(), n), source[c].size());
            std::copy_n(source[c].begin(), count, destination[c].begin());
        }
    } else if (!source.empty()) {
        for (const std::span<float>& channel : destination) {
            // With unequal channel counts, source channel 0 goes to each destination channel.
            const std::size_t count = std::min(std::min(channel.size(), n), source[0].size());
            std::copy_n(source[0].begin(), count, channel.begin());
        }
    }
    return error;
}

FormatResult checkFormatsI16(const StreamConfig& input, const StreamConfig& output,
                             std::span<const std::int16_t> source, std::span<std::int16_t> destination) {
    // Follows the same fallback order as the float version, but on interleaved samples, where a
    // frame spans co * n values.
    FormatResult error = checkFormats(input, output);
    if (!error || output.numChannels == 0) return error;
    const std::size_t n = framesOf(output);
    const std::size_t co = output.numChannels;
    if (input.numChannels == 0 || input.sampleRateHz != output.sampleRateHz) {
        std::fill_n(destination.begin(), std::min(destination.size(), co * n), std::int16_t{0});
    } else if (input.numChannels == output.numChannels) {
        const std::size_t count = std::min(std::min(co * n, destination.size()), source.size());
        std::copy_n(source.begin(), count, destination.begin());
    } else if (output.sampleRateHz >= 100) {
        const std::size_t ci = input.numChannels;
        // n is not capped by the buffer sizes as in the branches above, so both positions are
        // tested for every sample.
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t from = ci * i;
            // Takes the first channel of sample i: with ci = 1 and co = 2, i = 3 reads source[3]
            // and fills destination[6] and destination[7]. Past the end of the source, zeros
            // follow.
            const std::int16_t v = from < source.size() ? source[from] : std::int16_t{0};
            for (std::size_t k = 0; k < co; ++k) {
                const std::size_t to = i * co + k;
                if (to < destination.size()) destination[to] = v;
            }
        }
    }
    return error;
}

// Works on a copy and clears each part that fails its check, so a bad value switches that part off
// and the rest still applies. The caller gets no error for it.
AudioProcessingConfig validated(const AudioProcessingConfig& config) {
    AudioProcessingConfig out = config;
    if (out.pre_amplifier && !isValid(*out.pre_amplifier)) out.pre_amplifier.reset();
    if (out.capture_level_adjustment && !isValid(*out.capture_level_adjustment)) out.capture_level_adjustment.reset();
    // The two pre gains multiply: an overflowing product would turn silence into NaN.
    if (out.pre_amplifier && out.capture_level_adjustment &&
        !std::isfinite(out.pre_amplifier->fixed_gain_factor * out.capture_level_adjustment->pre_gain_factor)) {
        // Two factors of 1e20 are finite, but their product passes the float maximum of about
        // 3.4e38. The pre-amplifier is the one that stays.
        out.capture_level_adjustment.reset();
    }
    if (out.gain_controller2 && !isValid(*out.gain_controller2)) out.gain_controller2.reset();
    if (out.echo_canceller && out.echo_canceller->suppressor_tuning &&
        !isValid(*out.echo_canceller->suppressor_tuning)) {
        // Only the tuning is cleared; the echo canceller itself stays configured.
        out.echo_canceller->suppressor_tuning.reset();
    }
    return out;
}

AudioProcessing::AudioProcessing()
    : AudioProcessing(AudioProcessingConfig::defaults(), {16000, 1}, {16000, 1}, false) {}

AudioProcessing::AudioProcessing(const AudioProcessingConfig& config, const StreamConfig& captureConfig,
                                 const StreamConfig& renderConfig, bool withEchoDetector)
    : impl_(validated(config)), captureConfig_(captureConfig), renderConfig_(renderConfig) {
    // The detector is requested before the initialisation, so the format set-up that follows can
    // take it into account.
    if (withEchoDetector) impl_.setEchoDetector();
    impl_.initializeWithConfig({captureConfig, captureConfig, renderConfig, renderConfig});
}

// All checks stand before the first assignment, so a refused call leaves the current formats in
// place. When the render input has no channels, renderOutput is not checked.
FormatResult AudioProcessing::initialize(const StreamConfig& captureInput, const StreamConfig& captureOutput,
                                         const StreamConfig& renderInput, const StreamConfig& renderOutput) {
    if (FormatResult error = checkFormats(captureInput, captureOutput)) return error;
    if (renderInput.numChannels > 0) {
        if (FormatResult error = checkFormats(renderInput, renderOutput)) return error;
    } else if (!validFormat({renderInput.sampleRateHz, 1})) {
        // Without channels the render side builds nothing, but its rate still sizes the detector queue.
        return errorOf({renderInput.sampleRateHz, 1});
    }
    captureConfig_ = captureInput;
    renderConfig_ = renderInput;
    impl_.initializeWithConfig({captureInput, captureOutput, renderInput, renderOutput});
    return std::nullopt;
}

void AudioProcessing::applyConfig(const AudioProcessingConfig& config) { impl_.applyConfig(validated(config)); }

FormatResult AudioProcessing::processCapture(std::span<const std::span<const float>> source, const StreamConfig& input,
                                             const StreamConfig& output,
                                             std::span<const std::span<float>> destination) {
    if (FormatResult error = checkFormats(input, output, source, destination)) return error;
    impl_.processStream(source, input, output, destination);
    return std::nullopt;
}

FormatResult AudioProcessing::processCaptureI16(std::span<const std::int16_t> source, const StreamConfig& input,
                                                const StreamConfig& output, std::span<std::int16_t> destination) {
    if (FormatResult error = checkFormatsI16(input, output, source, destination)) return error;
    impl_.processStreamI16(source, input, output, destination);
    return std::nullopt;
}

FormatResult AudioProcessing::processRender(std::span<const std::span<const float>> source, const StreamConfig& input,
                                            const StreamConfig& output, std::span<const std::span<float>> destination) {
    if (FormatResult error = checkFormats(input, output, source, destination)) return error;
    impl_.processReverseStream(source, input, output, destination);
    return std::nullopt;
}

FormatResult AudioProcessing::processRenderI16(std::span<const std::int16_t> source, const StreamConfig& input,
                                               const StreamConfig& output, std::span<std::int16_t> destination) {
    if (FormatResult error = checkFormatsI16(input, output, source, destination)) return error;
    impl_.processReverseStreamI16(source, input, output, destination);
    return std::nullopt;
}

// An out-of-range delay is clamped and still applied, so the returned error is a notice and not a
// refusal: -5 is stored and passed on as 0, then reported as StreamParameterClamped.
FormatResult AudioProcessing::setStreamDelayMs(std::int32_t delayMs) {
    const std::int32_t clamped = std::clamp(delayMs, 0, kMaxStreamDelayMs);
    streamDelayMs_ = clamped;
    streamDelaySet_ = true;
    impl_.setStreamDelayMs(clamped);
    if (clamped != delayMs) return Error{.kind = Error::Kind::StreamParameterClamped};
    return std::nullopt;
}

// Falls back in steps: the recommendation, then the stream level held by impl_, then 255. The
// tests ask whether a value is present, so a level of 0 is returned as it is.
std::int32_t AudioProcessing::recommendedStreamAnalogLevel() const {
    if (auto r = impl_.recommendedAnalogLevel()) return *r;
    if (auto s = impl_.streamAnalogLevel()) return *s;
    return 255;
}

}  // namespace tevrin

/*
 * Puts a C interface over the audio pipeline: an opaque handle, plain structs and integer codes, 0
 * for success and negative for failure. A processing call converts both formats, checks pointers,
 * lengths and channel counts, wraps the buffers in spans and hands them to the pipeline, whose
 * error is then mapped to a code. Float and 16-bit calls share one template each; capture and
 * render differ in the lambda passed in. The handle owns the pipeline and one scratch area for
 * float input, which capture and render share, so float calls on the same handle must not overlap.
 */
#include "sidecar/native/tandu-aec/tandu_aec.h"
#include "tevrin/ffi/Types.hpp"
#include "tevrin/pipeline/AudioProcessing.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

using tevrin::AudioProcessing;
using tevrin::Error;
using tevrin::FormatResult;
using tevrin::StreamConfig;

namespace {

// Sizes the fixed arrays below, so a format with more channels has to be turned away before they
// are indexed by channel.
constexpr std::size_t kMaxChannels = 8;
// The longest frame of an accepted rate (384000 Hz).
constexpr std::size_t kMaxFrameSamples = Error::kMaxRateHz / 100;

constexpr std::int32_t kOk = 0;
// Shared by a null handle, a null buffer and, on the float path, too many channels.
constexpr std::int32_t kNullPointer = -1;
constexpr std::int32_t kBadRate = -3;
constexpr std::int32_t kBadChannels = -4;
constexpr std::int32_t kBufferTooShort = -6;

// An empty result means success; otherwise the error's kind, cast to an index, picks the code.
// Kinds 0 to 3 give -3, -4, -4 and -5, so two kinds share a code. The table has to keep the order
// of the enumerators and gain an entry whenever they do.
std::int32_t codeOf(const FormatResult& result) {
    static constexpr std::array<std::int32_t, 4> kCodes = {-3, -4, -4, -5};
    return result ? kCodes[static_cast<std::size_t>(result->kind)] : kOk;
}

}  // namespace

struct WapAudioProcessing {
    // The scratch is sized once for the longest accepted frame, 8 channels of 3840 floats, so that
    // copying input in buildFrame needs no allocation.
    explicit WapAudioProcessing(const tevrin::AudioProcessingConfig& config)
        : apm(config, {16000, 1}, {16000, 1}, false) {
        for (std::vector<float>& channel : cleanInput) channel.assign(kMaxFrameSamples, 0.0f);
    }

    AudioProcessing apm;
    // Finite copies of the caller's float input: at most 8 channels of one frame.
    std::array<std::vector<float>, kMaxChannels> cleanInput;
};

namespace {

// The caller's channel pointers as spans, without allocating.
struct FloatFrame {
    // The spans own nothing: they point into the handle's scratch or the caller's memory, so a
    // frame is good for one call. Entries beyond the two counts stay empty.
    std::array<std::span<const float>, kMaxChannels> in{};
    std::array<std::span<float>, kMaxChannels> out{};
    std::size_t inChannels = 0;
    std::size_t outChannels = 0;
};

// -1 for a NULL array or channel pointer, or more than 8 channels on either side.
std::int32_t buildFrame(WapAudioProcessing& h, const float* const* src, const StreamConfig& input, float* const* dst,
                        const StreamConfig& output, FloatFrame& frame) {
    // Must come before the loops that fill the 8-entry arrays.
    if (input.numChannels > kMaxChannels || output.numChannels > kMaxChannels) return kNullPointer;
    // A side with 0 channels needs no pointer array, so null is accepted there.
    if (input.numChannels > 0 && src == nullptr) return kNullPointer;
    if (output.numChannels > 0 && dst == nullptr) return kNullPointer;
    for (std::size_t c = 0; c < input.numChannels; ++c) {
        if (src[c] == nullptr) return kNullPointer;
    }
    for (std::size_t c = 0; c < output.numChannels; ++c) {
        if (dst[c] == nullptr) return kNullPointer;
    }
    const std::size_t n = input.numFrames();
    frame.inChannels = input.numChannels;
    frame.outChannels = output.numChannels;
    for (std::size_t c = 0; c < frame.inChannels; ++c) {
        // A longer frame does not fit the scratch and goes on as the caller's own memory, without
        // the replacement of non-finite values. Its rate lies above the accepted maximum, which is
        // left to the pipeline to judge.
        if (n <= kMaxFrameSamples) {
            // One NaN would otherwise stay in the filters for good.
            std::vector<float>& clean = h.cleanInput[c];
            // {0.5, NaN, infinity} becomes {0.5, 0, 0}. The copy is complete before processing
            // begins, so output written over the caller's input buffers cannot disturb this
            // frame's input.
            for (std::size_t i = 0; i < n; ++i) clean[i] = std::isfinite(src[c][i]) ? src[c][i] : 0.0f;
            frame.in[c] = std::span<const float>(clean.data(), n);
        } else {
            frame.in[c] = std::span<const float>(src[c], n);
        }
    }
    // The length comes from the output format, which may differ from the input's: 48000 Hz in and
    // 16000 Hz out give 480 and 160 samples.
    for (std::size_t c = 0; c < frame.outChannels; ++c) frame.out[c] = std::span<float>(dst[c], output.numFrames());
    return kOk;
}

// -6 when a length is short of one frame, -4 beyond 8 channels.
std::int32_t checkI16(const StreamConfig& input, std::int32_t srcLen, const StreamConfig& output, std::int32_t dstLen) {
    if (input.numChannels > kMaxChannels || output.numChannels > kMaxChannels) return kBadChannels;
    // Samples are counted over all channels: 16000 Hz stereo needs 160 · 2 = 320, so a length of
    // 319 gives -6 and 320 or more passes. The signed type lets the result be compared directly
    // with the signed lengths.
    const std::int64_t neededIn = static_cast<std::int64_t>(input.numFrames()) * input.numChannels;
    const std::int64_t neededOut = static_cast<std::int64_t>(output.numFrames()) * output.numChannels;
    if (srcLen < 0 || dstLen < 0 || srcLen < neededIn || dstLen < neededOut) return kBufferTooShort;
    return kOk;
}

// `process` receives input spans, input format, output format and output spans, and returns a
// FormatResult. When a check fails it is not called and dst stays untouched.
template <typename Process>
std::int32_t processFloat(WapAudioProcessing* apm, const float* const* src, WapStreamConfig input,
                          WapStreamConfig output, float* const* dst, Process process) {
    if (apm == nullptr) return kNullPointer;
    const StreamConfig in = tevrin::ffi::toStreamConfig(input);
    const StreamConfig out = tevrin::ffi::toStreamConfig(output);
    FloatFrame frame;
    if (const std::int32_t code = buildFrame(*apm, src, in, dst, out, frame); code != kOk) return code;
    // Just the filled entries are passed on, so the pipeline sees one span per channel. The span
    // arrays live in the local `frame` and must not be kept after the call.
    return codeOf(process(std::span<const std::span<const float>>(frame.in.data(), frame.inChannels), in, out,
                          std::span<const std::span<float>>(frame.out.data(), frame.outChannels)));
}

// Stricter than the float path: src and dst must be set even for 0 channels, and more than 8
// channels give -4 instead of -1.
template <typename Process>
std::int32_t processI16(WapAudioProcessing* apm, const std::int16_t* src, std::int32_t srcLen, WapStreamConfig input,
                        WapStreamConfig output, std::int16_t* dst, std::int32_t dstLen, Process process) {
    if (apm == nullptr || src == nullptr || dst == nullptr) return kNullPointer;
    const StreamConfig in = tevrin::ffi::toStreamConfig(input);
    const StreamConfig out = tevrin::ffi::toStreamConfig(output);
    if (const std::int32_t code = checkI16(in, srcLen, out, dstLen); code != kOk) return code;
    // Surplus length is cut off: with 320 samples needed and 1000 given, the pipeline sees the
    // first 320 and the rest of dst keeps its content.
    const std::size_t neededIn = in.numFrames() * in.numChannels;
    const std::size_t neededOut = out.numFrames() * out.numChannels;
    return codeOf(
        process(std::span<const std::int16_t>(src, neededIn), in, out, std::span<std::int16_t>(dst, neededOut)));
}

}  // namespace

extern "C" {

WapConfig wap_config_default(void) noexcept {
    return tevrin::ffi::toWapConfig(tevrin::AudioProcessingConfig::defaults());
}

// The caller owns the handle and ends it with wap_destroy. A failed allocation ends the process
// instead of returning null, because no exception can leave a noexcept function.
WapAudioProcessing* wap_create(void) noexcept {
    return new WapAudioProcessing(tevrin::AudioProcessingConfig::defaults());
}

// A null result means that config was null.
WapAudioProcessing* wap_create_with_config(const WapConfig* config) noexcept {
    if (config == nullptr) return nullptr;
    return new WapAudioProcessing(tevrin::ffi::toPipelineConfig(*config));
}

// Null is accepted, since delete ignores it.
void wap_destroy(WapAudioProcessing* apm) noexcept { delete apm; }

// Hands over a complete configuration built from defaults and the record, not a merge with the
// current one. To change a single setting, read the record with wap_get_config, edit it and apply
// it.
std::int32_t wap_apply_config(WapAudioProcessing* apm, const WapConfig* config) noexcept {
    if (apm == nullptr || config == nullptr) return kNullPointer;
    apm->apm.applyConfig(tevrin::ffi::toPipelineConfig(*config));
    return kOk;
}

std::int32_t wap_get_config(const WapAudioProcessing* apm, WapConfig* config) noexcept {
    if (apm == nullptr || config == nullptr) return kNullPointer;
    *config = tevrin::ffi::toWapConfig(apm->apm.config());
    return kOk;
}

std::int32_t wap_initialize(WapAudioProcessing* apm, WapStreamConfig captureInput, WapStreamConfig captureOutput,
                            WapStreamConfig renderInput, WapStreamConfig renderOutput) noexcept {
    if (apm == nullptr) return kNullPointer;
    const StreamConfig formats[] = {
        tevrin::ffi::toStreamConfig(captureInput), tevrin::ffi::toStreamConfig(captureOutput),
        tevrin::ffi::toStreamConfig(renderInput), tevrin::ffi::toStreamConfig(renderOutput)};
    // One format with too many channels refuses the whole call before the pipeline is touched.
    for (const StreamConfig& f : formats) {
        if (f.numChannels > kMaxChannels) return kBadChannels;
    }
    return codeOf(apm->apm.initialize(formats[0], formats[1], formats[2], formats[3]));
}

// The lambda may use apm unchecked because processFloat returns on a null handle before running
// it.
std::int32_t wap_process_stream_f32(WapAudioProcessing* apm, const float* const* src, WapStreamConfig input,
                                    WapStreamConfig output, float* const* dst) noexcept {
    return processFloat(apm, src, input, output, dst,
                        [&](auto s, auto& i, auto& o, auto d) { return apm->apm.processCapture(s, i, o, d); });
}

std::int32_t wap_process_reverse_stream_f32(WapAudioProcessing* apm, const float* const* src, WapStreamConfig input,
                                            WapStreamConfig output, float* const* dst) noexcept {
    return processFloat(apm, src, input, output, dst,
                        [&](auto s, auto& i, auto& o, auto d) { return apm->apm.processRender(s, i, o, d); });
}

std::int32_t wap_process_stream_i16(WapAudioProcessing* apm, const std::int16_t* src, std::int32_t srcLen,
                                    WapStreamConfig input, WapStreamConfig output, std::int16_t* dst,
                                    std::int32_t dstLen) noexcept {
    return processI16(apm, src, srcLen, input, output, dst, dstLen,
                      [&](auto s, auto& i, auto& o, auto d) { return apm->apm.processCaptureI16(s, i, o, d); });
}

std::int32_t wap_process_reverse_stream_i16(WapAudioProcessing* apm, const std::int16_t* src, std::int32_t srcLen,
                                            WapStreamConfig input, WapStreamConfig output, std::int16_t* dst,
                                            std::int32_t dstLen) noexcept {
    return processI16(apm, src, srcLen, input, output, dst, dstLen,
                      [&](auto s, auto& i, auto& o, auto d) { return apm->apm.processRenderI16(s, i, o, d); });
}

// The pipeline can refuse the value, and its error goes through the same table as a format error.
std::int32_t wap_set_stream_delay_ms(WapAudioProcessing* apm, std::int32_t delayMs) noexcept {
    if (apm == nullptr) return kNullPointer;
    return codeOf(apm->apm.setStreamDelayMs(delayMs));
}

// A null handle reads as 0, which the caller cannot tell from a real delay of 0.
std::int32_t wap_stream_delay_ms(const WapAudioProcessing* apm) noexcept {
    return apm == nullptr ? 0 : apm->apm.streamDelayMs();
}

// Returning 0 says that the handle was set and the value was passed on; what the pipeline makes of
// the value is not reported. The setters that follow work the same way.
std::int32_t wap_set_stream_analog_level(WapAudioProcessing* apm, std::int32_t level) noexcept {
    if (apm == nullptr) return kNullPointer;
    apm->apm.setStreamAnalogLevel(level);
    return kOk;
}

std::int32_t wap_recommended_stream_analog_level(const WapAudioProcessing* apm) noexcept {
    return apm == nullptr ? 0 : apm->apm.recommendedStreamAnalogLevel();
}

std::int32_t wap_set_capture_pre_gain(WapAudioProcessing* apm, float gain) noexcept {
    if (apm == nullptr) return kNullPointer;
    apm->apm.setCapturePreGain(gain);
    return kOk;
}

std::int32_t wap_set_capture_post_gain(WapAudioProcessing* apm, float gain) noexcept {
    if (apm == nullptr) return kNullPointer;
    apm->apm.setCapturePostGain(gain);
    return kOk;
}

std::int32_t wap_set_capture_fixed_post_gain(WapAudioProcessing* apm, float gainDb) noexcept {
    if (apm == nullptr) return kNullPointer;
    apm->apm.setCaptureFixedPostGain(gainDb);
    return kOk;
}

std::int32_t wap_set_playout_volume(WapAudioProcessing* apm, std::int32_t volume) noexcept {
    if (apm == nullptr) return kNullPointer;
    apm->apm.setPlayoutVolume(volume);
    return kOk;
}

std::int32_t wap_set_playout_audio_device(WapAudioProcessing* apm, std::int32_t id, std::int32_t maxVolume) noexcept {
    if (apm == nullptr) return kNullPointer;
    apm->apm.setPlayoutAudioDevice(id, maxVolume);
    return kOk;
}

std::int32_t wap_set_capture_output_used(WapAudioProcessing* apm, bool used) noexcept {
    if (apm == nullptr) return kNullPointer;
    apm->apm.setCaptureOutputUsed(used);
    return kOk;
}

// Overwrites the whole record, so nothing of an earlier reading survives in it.
std::int32_t wap_get_statistics(const WapAudioProcessing* apm, WapStatistics* stats) noexcept {
    if (apm == nullptr || stats == nullptr) return kNullPointer;
    *stats = tevrin::ffi::toWapStatistics(apm->apm.statistics());
    return kOk;
}

// Points to a string literal: valid for the life of the process and not to be freed.
const char* wap_version(void) noexcept { return "0.1.0"; }

}  // extern "C"

/*
 * Runs capture frames through a chain of optional stages and lets the echo canceller and the
 * residual echo detector listen to the render stream. A capture call first rebuilds the pipeline
 * if formats or stage states changed, then fills its buffers, applies queued settings, processes
 * the frame in place and copies the result out. A render call copies or converts its audio
 * straight to the output; the render buffer serves analysis alone. config_, formats_ and states_
 * decide which stages exist and at what rate, so a change to them needs the matching initialize
 * step before the next frame.
 */
#include "tevrin/pipeline/AudioProcessingImpl.hpp"

#include "tevrin/base/Check.hpp"
#include "tevrin/common_audio/AudioUtil.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tevrin {
namespace {

// Width of one band after splitting: a processing rate of 48000 gives 48000 / 16000 = 3 bands,
// 32000 gives 2 and 16000 just 1.
constexpr int kBandRate = 16000;
constexpr int kFullBandRate = 48000;
// At 10 ms a frame this is one second of render audio waiting for a capture call.
constexpr std::size_t kEchoDetectorQueueFrames = 100;

float preAdjustmentGainOf(const AudioProcessingConfig& config) {
    return (config.pre_amplifier ? config.pre_amplifier->fixed_gain_factor : 1.0f) *
           (config.capture_level_adjustment ? config.capture_level_adjustment->pre_gain_factor : 1.0f);
}

// Two configurations are the same if they would build the same controller. With the adaptive stage
// off on both sides its fields are ignored, because initializeGainController2 replaces them with
// defaults anyway. A false result costs a rebuild and with it the controller's state.
bool sameGainController(const std::optional<GainController2Config>& a, const std::optional<GainController2Config>& b) {
    if (!a && !b) return true;
    if (!a || !b) return false;
    if (a->input_volume_controller_enabled != b->input_volume_controller_enabled) return false;
    if (a->adaptive_digital_enabled) {
        return b->adaptive_digital_enabled && a->headroom_db == b->headroom_db && a->max_gain_db == b->max_gain_db &&
               a->initial_gain_db == b->initial_gain_db &&
               a->max_gain_change_db_per_second == b->max_gain_change_db_per_second &&
               a->max_output_noise_level_dbfs == b->max_output_noise_level_dbfs &&
               a->fixed_digital_gain_db == b->fixed_digital_gain_db;
    }
    return !b->adaptive_digital_enabled && a->fixed_digital_gain_db == b->fixed_digital_gain_db;
}

// The left side is the live configuration, which runtime settings also write. If the host
// configured 1.0, then queued 2.0, applying the old configuration again counts as a change and
// brings the gain back to 1.0.
bool samePreAmplifier(const AudioProcessingConfig& a, const AudioProcessingConfig& b) {
    if (!a.pre_amplifier && !b.pre_amplifier) return true;
    if (!a.pre_amplifier || !b.pre_amplifier) return false;
    return a.pre_amplifier->fixed_gain_factor == b.pre_amplifier->fixed_gain_factor;
}

bool sameLevelAdjustment(const AudioProcessingConfig& a, const AudioProcessingConfig& b) {
    const auto& x = a.capture_level_adjustment;
    const auto& y = b.capture_level_adjustment;
    if (!x && !y) return true;
    if (!x || !y) return false;
    if (x->pre_gain_factor != y->pre_gain_factor || x->post_gain_factor != y->post_gain_factor) return false;
    if (x->analog_mic_gain_emulation) {
        return y->analog_mic_gain_emulation &&
               x->analog_mic_gain_emulation->initial_level == y->analog_mic_gain_emulation->initial_level;
    }
    return !y->analog_mic_gain_emulation;
}

// analyze_linear_aec_output is left out on purpose of the comparison's use: it is read from
// config_ on each frame and needs no new suppressors.
bool sameNoiseSuppression(const AudioProcessingConfig& a, const AudioProcessingConfig& b) {
    if (!a.noise_suppression && !b.noise_suppression) return true;
    if (!a.noise_suppression || !b.noise_suppression) return false;
    return a.noise_suppression->level == b.noise_suppression->level;
}

// The rate is compared as "32000 or not", the same test initializeWithConfig makes, so two
// different values that are both not 32000 do not trigger a rebuild.
bool samePipeline(const AudioProcessingConfig::Pipeline& a, const AudioProcessingConfig::Pipeline& b) {
    const bool rateA = a.max_processing_rate == 32000;
    const bool rateB = b.max_processing_rate == 32000;
    return a.multi_channel_render == b.multi_channel_render && a.multi_channel_capture == b.multi_channel_capture &&
           rateA == rateB && a.capture_downmix_method == b.capture_downmix_method;
}

}  // namespace

// Without a level, emulation stays off and 255 is a mere placeholder that never enters the gain.
CaptureLevelsAdjuster::CaptureLevelsAdjuster(float preAdjustmentGain, float postGain, std::optional<int> level)
    : emulatedLevel(level.value_or(255)),
      preAdjustmentGain(preAdjustmentGain),
      preScaler(1.0f),
      postScaler(postGain),
      emulation(level.has_value()) {
    updateEffectiveGain();
    // Replaces the scaler begun at 1.0 with one constructed from the effective gain, which is
    // known only after the call above.
    preScaler = AudioSamplesScaler(effectivePreGain);
}

// Keeps effectivePreGain and the scaler in step; the setters for either factor must end here. With
// a gain of 2.0 and an emulated level of 51 the result is 2.0 * 51 / 255 = 0.4, and level 0
// silences the signal.
void CaptureLevelsAdjuster::updateEffectiveGain() {
    effectivePreGain = preAdjustmentGain;
    if (emulation) effectivePreGain *= static_cast<float>(emulatedLevel) / 255.0f;
    preScaler.setGain(effectivePreGain);
}

// Out-of-range levels are clamped, so 300 acts as 255 and the emulated factor stays within 0 to 1.
// The level is stored even with emulation off, but then has no effect on the gain.
void CaptureLevelsAdjuster::setAnalogMicGainLevel(int level) {
    emulatedLevel = std::clamp(level, 0, 255);
    updateEffectiveGain();
}

void CaptureLevelsAdjuster::setPreAdjustmentGain(float gain) {
    preAdjustmentGain = gain;
    updateEffectiveGain();
}

AudioProcessingImpl::AudioProcessingImpl(const AudioProcessingConfig& config) : config_(config) { initialize(); }

// Returns true if a stage appeared or vanished since the last call, and remembers the new state,
// so a second call in a row returns false. The caller that gets true must act on it. Noise
// suppression is judged by the suppressors that exist, not by the configuration, so its flag
// follows only after initializeNoiseSuppressor has run.
bool AudioProcessingImpl::updateSubmoduleStates() {
    SubmoduleStates now;
    now.highPassFilter = config_.high_pass_filter.has_value();
    now.noiseSuppressor = !noiseSuppressors_.empty();
    now.gainController = config_.gain_controller2.has_value();
    now.levelAdjustment = config_.capture_level_adjustment.has_value() || config_.pre_amplifier.has_value();
    now.echoCanceller = config_.echo_canceller.has_value();
    if (now == states_) return false;
    states_ = now;
    return true;
}

// Reads the states as last stored by updateSubmoduleStates. The echo detector does not count,
// since it only listens and leaves the samples alone.
bool AudioProcessingImpl::anySubmoduleSet() const {
    return states_.highPassFilter || states_.noiseSuppressor || states_.gainController || states_.levelAdjustment ||
           states_.echoCanceller;
}

// Full rebuild for new formats: picks the processing rates, then hands over to initialize. The
// states must be refreshed first because the rate depends on which band stages are on.
void AudioProcessingImpl::initializeWithConfig(const ProcessingConfig& formats) {
    updateSubmoduleStates();
    reinitializationPending_ = false;
    formats_ = formats;

    const int m = std::min(formats.captureInput.sampleRateHz, formats.captureOutput.sampleRateHz);
    const bool bandStages = states_.highPassFilter || states_.noiseSuppressor || states_.echoCanceller;
    // The lower of the input and output rates decides, as processing above it would gain nothing.
    // With 44100 in and 48000 out, m is 44100: that gives 48000 if no band stage is on or the
    // configured maximum is not 32000, else 32000. With 16000 in and 48000 out it is 16000.
    if (m <= 16000) {
        captureProcessingRate_ = 16000;
    } else if (m > 32000 && (config_.pipeline.max_processing_rate != 32000 || !bandStages)) {
        captureProcessingRate_ = 48000;
    } else {
        captureProcessingRate_ = 32000;
    }

    // The canceller compares render with capture, so render must be brought to the capture
    // processing rate, and to one channel unless multichannel render is on. Without a canceller
    // the render input format is kept.
    if (states_.echoCanceller) {
        renderProcessingFormat_.sampleRateHz = captureProcessingRate_;
        renderProcessingFormat_.numChannels =
            config_.pipeline.multi_channel_render ? formats.renderInput.numChannels : std::uint16_t{1};
    } else {
        renderProcessingFormat_ = formats.renderInput;
    }
    initialize();
}

// Builds buffers and stages from formats_, config_ and the processing rates already chosen,
// discarding earlier stage state. Called directly, as from setEchoDetector, it leaves those rates
// as they are.
void AudioProcessingImpl::initialize() {
    updateSubmoduleStates();
    reinitializationPending_ = false;
    const bool takeFirst = (config_.pipeline.capture_downmix_method & 1u) != 0;

    const StreamConfig& renderIn = formats_.renderInput;
    const StreamConfig& renderOut = formats_.renderOutput;
    if (renderIn.numChannels > 0) {
        // Below 100 Hz a 10 ms frame would not hold even one sample, so the processing rate stands
        // in as the output rate.
        const int outputRate =
            renderOut.sampleRateHz < 100 ? renderProcessingFormat_.sampleRateHz : renderOut.sampleRateHz;
        renderBuffer_.emplace(renderIn.sampleRateHz, renderIn.numChannels, renderProcessingFormat_.sampleRateHz,
                              std::max<std::size_t>(renderProcessingFormat_.numChannels, 1), outputRate);
        renderBuffer_->setDownmixing(takeFirst);
        // Equal formats are copied straight through by the render calls and need no converter.
        if (renderIn == renderOut) {
            renderConverter_.reset();
        } else {
            renderConverter_.emplace(renderIn.numChannels, renderIn.numFrames(), renderOut.numChannels,
                                     renderOut.numFrames());
        }
        renderI16Input_.assign(std::size_t{renderIn.numChannels} * renderIn.numFrames(), 0.0f);
        renderI16Output_.assign(std::size_t{renderOut.numChannels} * renderOut.numFrames(), 0.0f);
        renderI16InputViews_.resize(renderIn.numChannels);
        renderI16OutputViews_.resize(renderOut.numChannels);
    } else {
        renderBuffer_.reset();
        renderConverter_.reset();
    }

    const StreamConfig& in = formats_.captureInput;
    const StreamConfig& out = formats_.captureOutput;
    captureBuffer_.emplace(in.sampleRateHz, in.numChannels, captureProcessingRate_, out.numChannels, out.sampleRateHz);
    captureBuffer_->setDownmixing(takeFirst);
    // When processing runs below 48000 but the output wants 48000, a second buffer carries the
    // frame at full rate. With 48000 in and out and processing held to 32000, the band stages use
    // captureBuffer_ while gain control and output use this one.
    if (captureProcessingRate_ < kFullBandRate && out.sampleRateHz == kFullBandRate) {
        fullBandCaptureBuffer_.emplace(in.sampleRateHz, in.numChannels, kFullBandRate, out.numChannels, kFullBandRate);
        fullBandCaptureBuffer_->setDownmixing(takeFirst);
    } else {
        fullBandCaptureBuffer_.reset();
    }

    if (echoDetector_) {
        const std::size_t n = std::max<std::size_t>(renderIn.numFrames(), 1);
        // A render frame longer than the fill scratch needs a queue with longer vectors. Otherwise
        // the queue is kept and merely emptied, as frames waiting from before the rebuild belong
        // to the old stream.
        if (!echoDetectorRenderQueue_ || echoDetectorFillScratch_.size() < n) {
            echoDetectorRenderQueue_.emplace(kEchoDetectorQueueFrames, std::vector<float>(n, 0.0f));
            echoDetectorFillScratch_.resize(std::max(n, echoDetectorFillScratch_.size()), 0.0f);
            echoDetectorEmptyScratch_.resize(std::max(n, echoDetectorEmptyScratch_.size()), 0.0f);
        } else {
            echoDetectorRenderQueue_->clear();
        }
    }

    // The stages come after the buffers: the gain controller takes its rate from whether
    // fullBandCaptureBuffer_ exists.
    initializeHighPassFilter(true);
    if (echoDetector_) echoDetector_->initialize();
    initializeEchoController();
    initializeGainController2();
    initializeNoiseSuppressor();
    initializeLevelsAdjuster();
}

// Builds the adjuster from config_, so gains written there by runtime settings survive a rebuild.
// Either section alone is enough to need it.
void AudioProcessingImpl::initializeLevelsAdjuster() {
    if (!config_.pre_amplifier && !config_.capture_level_adjustment) {
        levelsAdjuster_.reset();
        return;
    }
    const float gain = preAdjustmentGainOf(config_);
    const auto& adjustment = config_.capture_level_adjustment;
    const float postGain = adjustment ? adjustment->post_gain_factor : 1.0f;
    std::optional<int> level;
    if (adjustment && adjustment->analog_mic_gain_emulation)
        level = adjustment->analog_mic_gain_emulation->initial_level;
    levelsAdjuster_.emplace(gain, postGain, level);
}

// The filter is also needed when not configured itself: noise suppression requires it, and so does
// a canceller that enforces it. With force false, a filter that already has the right rate and
// channel count is left in place together with its history, so applyConfig does not disturb
// running audio.
void AudioProcessingImpl::initializeHighPassFilter(bool force) {
    const bool needed = states_.highPassFilter || states_.noiseSuppressor ||
                        (config_.echo_canceller && config_.echo_canceller->enforce_high_pass_filtering);
    if (!needed) {
        highPassFilter_.reset();
        return;
    }
    const std::size_t outputChannels = formats_.captureOutput.numChannels;
    int rate = kBandRate;
    std::size_t channels = outputChannels;
    // The full band form runs before the channel count is reduced and so needs all output
    // channels. The split form filters 16000 Hz bands, after the buffer was cut to one channel if
    // the canceller works in mono.
    if (config_.high_pass_filter && config_.high_pass_filter->apply_in_full_band) {
        // Built for the rate of the buffer it filters: the capture buffer's full band.
        rate = captureProcessingRate_;
    } else if (!config_.pipeline.multi_channel_capture && states_.echoCanceller) {
        channels = 1;
    }
    channels = std::max<std::size_t>(channels, 1);
    if (highPassFilter_ && !force && highPassFilter_->sampleRateHz() == rate &&
        highPassFilter_->numChannels() == channels) {
        return;
    }
    highPassFilter_.emplace(rate, channels);
}

// One suppressor per channel that will still be in the buffer when suppression runs: one if the
// canceller reduces capture to mono, else one per output channel. The second argument is the band
// count, 32000 / 16000 = 2 for example.
void AudioProcessingImpl::initializeNoiseSuppressor() {
    noiseSuppressors_.clear();
    if (!config_.noise_suppression) return;
    const std::size_t n = (states_.echoCanceller && !config_.pipeline.multi_channel_capture)
                              ? 1
                              : std::size_t{formats_.captureOutput.numChannels};
    noiseSuppressors_.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        noiseSuppressors_.emplace_back(config_.noise_suppression->level,
                                       static_cast<std::size_t>(captureProcessingRate_ / kBandRate));
    }
}

void AudioProcessingImpl::initializeGainController2() {
    if (!config_.gain_controller2) {
        gainController_.reset();
        return;
    }
    // With the adaptive stage off its fields fall back to defaults, which is what lets
    // sameGainController ignore them.
    const GainController2Config gc = config_.gain_controller2->withAdaptiveDefaultsUnlessEnabled();
    // Must equal the rate of the buffer captureOutputBuffer returns, since that is the one the
    // controller processes.
    const int rate = fullBandCaptureBuffer_ ? kFullBandRate : captureProcessingRate_;
    gainController_.emplace(gc, InputVolumeControllerConfig{}, rate,
                            std::max<std::size_t>(formats_.captureOutput.numChannels, 1), true);
    // A new controller does not know whether the output is in use; the flag outlives rebuilds in
    // capture_ and is passed on here.
    if (gainController_->inputVolumeController() != nullptr) {
        gainController_->setCaptureOutputUsed(capture_.captureOutputUsed);
    }
}

// Starts a new canceller, so whatever the old one had learnt about the echo path is lost. The mono
// and multichannel configurations both receive the host's suppressor tuning, so it holds whichever
// of the two applies.
void AudioProcessingImpl::initializeEchoController() {
    echoCanceller_.reset();
    if (!config_.echo_canceller) return;
    EchoCanceller3Config mono;
    EchoCanceller3Config multi = createDefaultMultichannelConfig();
    mono.echo_removal_control.use_transparent_mode_probability = config_.echo_canceller->aec_state_mode_flag;
    if (config_.echo_canceller->suppressor_tuning) {
        mono.suppressor = *config_.echo_canceller->suppressor_tuning;
        multi.suppressor = *config_.echo_canceller->suppressor_tuning;
    }
    const std::size_t captureChannels = (states_.echoCanceller && !config_.pipeline.multi_channel_capture)
                                            ? 1
                                            : std::size_t{formats_.captureOutput.numChannels};
    // A render input without channels has no render buffer; the canceller still needs one channel.
    echoCanceller_.emplace(mono, multi, captureProcessingRate_,
                           std::max<std::size_t>(renderProcessingFormat_.numChannels, 1),
                           std::max<std::size_t>(captureChannels, 1));
    echoCanceller_->blockProcessor().setCaptureOutputUsage(capture_.captureOutputUsed);
    // Capped to the int32 range so that the sum with the stream delay in
    // processCaptureStreamLocked stays well inside 64 bits.
    fixedCaptureDelaySamples_ = static_cast<std::int64_t>(
        std::min<std::size_t>(mono.delay.fixed_capture_delay_samples, std::numeric_limits<std::int32_t>::max()));
}

// Needs a complete initialize because the render queue and its scratch vectors are created there
// only if a detector exists.
void AudioProcessingImpl::setEchoDetector() {
    echoDetector_.emplace();
    initialize();
}

// Swaps the configuration, rebuilding single stages where that is enough and the whole pipeline if
// a stage was switched on or off or the pipeline section changed. An invalid gain controller
// section is treated as absent.
void AudioProcessingImpl::applyConfig(const AudioProcessingConfig& requested) {
    AudioProcessingConfig next = requested;
    if (next.gain_controller2 && !isValid(*next.gain_controller2)) {
        // "Invalid GainController2 config; using default" goes to the logging facade, which has no sink.
        next.gain_controller2.reset();
    }
    // The differences must be taken before config_ is overwritten, as they compare it with the new
    // configuration.
    const bool echoChanged = config_.echo_canceller.has_value() != next.echo_canceller.has_value();
    const bool noiseChanged = !sameNoiseSuppression(config_, next);
    const bool gainChanged = !sameGainController(config_.gain_controller2, next.gain_controller2);
    const bool levelsChanged = !samePreAmplifier(config_, next) || !sameLevelAdjustment(config_, next);
    const bool pipelineChanged = !samePipeline(config_.pipeline, next.pipeline);

    config_ = next;
    if (echoChanged) initializeEchoController();
    // Has to run before updateSubmoduleStates below, which looks at the suppressors themselves;
    // otherwise switching noise suppression on would not be noticed until the next call.
    if (noiseChanged) initializeNoiseSuppressor();
    initializeHighPassFilter(false);
    if (gainChanged) initializeGainController2();
    if (levelsChanged) initializeLevelsAdjuster();

    const bool statesChanged = updateSubmoduleStates();
    const bool pending = reinitializationPending_;
    reinitializationPending_ = false;
    // Keeps the current formats. This also repeats the single rebuilds above, now with up-to-date
    // states and rates.
    if (statesChanged || pending || pipelineChanged) initializeWithConfig(formats_);
}

// Called at the start of each capture call, before the buffers are filled. The state check comes
// before the early return, so a stage that changed since the last frame leads to a rebuild even
// with equal formats. The render formats are carried over unchanged.
void AudioProcessingImpl::maybeInitializeCapture(const StreamConfig& input, const StreamConfig& output) {
    const bool changed = updateSubmoduleStates();
    const bool pending = reinitializationPending_;
    reinitializationPending_ = false;
    if (input == formats_.captureInput && output == formats_.captureOutput && !changed && !pending) return;
    ProcessingConfig next = formats_;
    next.captureInput = input;
    next.captureOutput = output;
    initializeWithConfig(next);
}

void AudioProcessingImpl::setStreamDelayMs(std::int32_t delayMs) {
    capture_.streamDelayMs = delayMs;
    capture_.streamDelaySet = true;
}

// The first level given is no change, as there is nothing to compare it with; going from 100 to
// 120 is one.
void AudioProcessingImpl::setStreamAnalogLevel(std::int32_t level) {
    capture_.analogLevelChanged = capture_.streamAnalogLevel.has_value() && *capture_.streamAnalogLevel != level;
    capture_.streamAnalogLevel = level;
}

// The buffer that gain control, post gain and muting work on and that is copied out. The reference
// is valid only until the next rebuild replaces the buffers.
AudioBuffer& AudioProcessingImpl::captureOutputBuffer() {
    return fullBandCaptureBuffer_ ? *fullBandCaptureBuffer_ : *captureBuffer_;
}

// Both buffers are filled from the same source, because the full band one cannot be derived later
// from the lower rate one without losing the upper range.
void AudioProcessingImpl::processStream(std::span<const std::span<const float>> source, const StreamConfig& input,
                                        const StreamConfig& output, std::span<const std::span<float>> destination) {
    maybeInitializeCapture(input, output);
    captureBuffer_->copyFromFloat(source, input);
    if (fullBandCaptureBuffer_) fullBandCaptureBuffer_->copyFromFloat(source, input);
    processCaptureStreamLocked();
    captureOutputBuffer().copyToFloat(output, destination);
}

void AudioProcessingImpl::processStreamI16(std::span<const std::int16_t> source, const StreamConfig& input,
                                           const StreamConfig& output, std::span<std::int16_t> destination) {
    maybeInitializeCapture(input, output);
    captureBuffer_->copyFromInterleavedI16(source, input);
    if (fullBandCaptureBuffer_) fullBandCaptureBuffer_->copyFromInterleavedI16(source, input);
    processCaptureStreamLocked();
    // With no stage on and equal formats the samples are passed through unchanged, sparing them
    // the way through float and back.
    if (!anySubmoduleSet() && input == output) {
        const std::size_t n = std::min(source.size(), destination.size());
        std::copy_n(source.begin(), n, destination.begin());
        return;
    }
    // Otherwise the output format is honoured, as in the float form.
    captureOutputBuffer().copyToInterleavedI16(output, destination);
}

// Runs between frames' processing, so a setting never takes effect in the middle of one. Accepted
// gains are written to config_ as well as to the live stage; without that, the next rebuild would
// return to the old gain.
void AudioProcessingImpl::applyRuntimeSettings() {
    while (!runtimeSettings_.empty()) {
        const RuntimeSetting setting = runtimeSettings_.front();
        // Taken off the queue before it is examined: a break below leaves only the switch, and a
        // refused setting left at the front would make the loop endless.
        runtimeSettings_.pop_front();
        const float v = setting.floatValue;
        switch (setting.type) {
            case RuntimeSetting::Type::CapturePreGain: {
                if (!std::isfinite(v)) break;
                // A gain whose product with the other pre gain overflows would turn silence into NaN.
                AudioProcessingConfig next = config_;
                // The trial runs on a copy, so a refusal leaves config_ as it was. With an
                // adjustment pre gain of 1e20, a requested pre-amplifier gain of 1e20 gives 1e40,
                // beyond float, and is dropped. The pre-amplifier takes the value if both sections
                // exist.
                if (next.pre_amplifier) {
                    next.pre_amplifier->fixed_gain_factor = v;
                } else if (next.capture_level_adjustment) {
                    next.capture_level_adjustment->pre_gain_factor = v;
                }
                if (!std::isfinite(preAdjustmentGainOf(next))) break;
                if (config_.pre_amplifier) {
                    config_.pre_amplifier->fixed_gain_factor = v;
                } else if (config_.capture_level_adjustment) {
                    config_.capture_level_adjustment->pre_gain_factor = v;
                } else {
                    break;
                }
                if (levelsAdjuster_) levelsAdjuster_->setPreAdjustmentGain(preAdjustmentGainOf(config_));
                break;
            }
            case RuntimeSetting::Type::CapturePostGain:
                if (!std::isfinite(v) || !config_.capture_level_adjustment) break;
                config_.capture_level_adjustment->post_gain_factor = v;
                if (levelsAdjuster_) levelsAdjuster_->postScaler.setGain(v);
                break;
            case RuntimeSetting::Type::CaptureFixedPostGain:
                // Held to the range the configuration accepts: a larger gain overflows the limiter.
                if (!std::isfinite(v) || v < 0.0f || v >= 50.0f || !gainController_) break;
                if (config_.gain_controller2) config_.gain_controller2->fixed_digital_gain_db = v;
                gainController_->setFixedGainDb(v);
                break;
            // Only stored here; the echo path step compares it with the volume of the previous
            // frame.
            case RuntimeSetting::Type::PlayoutVolumeChange: capture_.playoutVolume = setting.intValue; break;
            case RuntimeSetting::Type::PlayoutAudioDeviceChange: break;
            case RuntimeSetting::Type::CaptureOutputUsed:
                // Kept in capture_ so that a canceller or gain controller built later starts with
                // the same flag.
                capture_.captureOutputUsed = setting.boolValue;
                if (echoCanceller_) echoCanceller_->blockProcessor().setCaptureOutputUsage(setting.boolValue);
                if (gainController_ && gainController_->inputVolumeController() != nullptr) {
                    gainController_->setCaptureOutputUsed(setting.boolValue);
                }
                break;
        }
    }
}

// Processes the frame already held in the capture buffers, in place. maybeInitializeCapture must
// have run, so that buffers, stages and states_ match. The order of the steps matters: each stage
// expects the sample rate, band split and channel count that the earlier steps leave behind.
void AudioProcessingImpl::processCaptureStreamLocked() {
    // 1. Render frames the residual echo detector has not seen yet.
    if (echoDetector_ && echoDetectorRenderQueue_) {
        // Drained first, so the detector knows the render audio up to now before it sees this
        // capture frame.
        while (echoDetectorRenderQueue_->remove(echoDetectorEmptyScratch_)) {
            echoDetector_->analyzeRenderAudio(echoDetectorEmptyScratch_);
        }
    }
    // 2.
    applyRuntimeSettings();
    // The flag belongs to the level the host gave before this frame: one change, one frame.
    const bool levelChanged = capture_.analogLevelChanged;
    capture_.analogLevelChanged = false;
    // 3.
    check(captureBuffer_.has_value(), "capture buffer must exist");
    AudioBuffer& buffer = *captureBuffer_;
    // 4.
    if (config_.high_pass_filter && config_.high_pass_filter->apply_in_full_band && highPassFilter_) {
        highPassFilter_->process(buffer, false);
    }
    // 5.
    if (levelsAdjuster_) {
        // With emulation on, the emulated level replaces whatever the host gave, and the later
        // steps treat it as the real analog level.
        if (levelsAdjuster_->emulation) capture_.streamAnalogLevel = levelsAdjuster_->emulatedLevel;
        levelsAdjuster_->applyPreLevelAdjustment(buffer);
    }
    // 6. The echo path gain changes with the analog level, the pre gain or the playout volume.
    if (echoCanceller_) {
        bool change = levelChanged;
        bool playoutDecides = false;
        // A level change settles the matter at once and just records the gain. Otherwise a pre
        // gain that moved, say from 1.0 to 0.5, is a change; a negative previous gain means none
        // was recorded, so it is not. Only if neither speaks for a change is the playout volume
        // consulted.
        if (levelsAdjuster_) {
            const float effective = levelsAdjuster_->effectivePreGain;
            if (levelChanged) {
                capture_.previousPreAdjustmentGain = effective;
            } else if (effective == capture_.previousPreAdjustmentGain) {
                change = false;
                playoutDecides = true;
            } else {
                change = capture_.previousPreAdjustmentGain >= 0.0f;
                capture_.previousPreAdjustmentGain = effective;
                playoutDecides = !change;
            }
        } else {
            playoutDecides = !levelChanged;
        }
        // A negative previous volume means none is known yet. Going from 40 to 60 reports a change
        // for one frame, since the previous volume is updated right below whichever branch was
        // taken.
        if (playoutDecides) {
            change = capture_.previousPlayoutVolume >= 0 && capture_.previousPlayoutVolume != capture_.playoutVolume;
        }
        capture_.previousPlayoutVolume = capture_.playoutVolume;
        capture_.echoPathGainChange = change;
        echoCanceller_->analyzeCapture(buffer);
    }
    // 7.
    const bool inputVolumeControl =
        gainController_ && config_.gain_controller2 && config_.gain_controller2->input_volume_controller_enabled;
    // Placed before the split and the canceller, so the controller judges the input as picked up,
    // with pre gain applied.
    if (inputVolumeControl && capture_.streamAnalogLevel) {
        gainController_->analyze(*capture_.streamAnalogLevel, buffer);
    }
    // 8.
    const bool split = captureProcessingRate_ > kBandRate &&
                       (states_.highPassFilter || states_.noiseSuppressor || states_.echoCanceller);
    // At 16000 Hz there is a single band and nothing to split. From here until the merge, the
    // stages read the split bands.
    if (split) buffer.splitIntoFrequencyBands();
    // 9.
    if (echoCanceller_ && !config_.pipeline.multi_channel_capture) buffer.setNumChannels(1);
    // 10.
    if ((!config_.high_pass_filter || !config_.high_pass_filter->apply_in_full_band) && highPassFilter_) {
        // Filters the split band data, after the channel reduction; the filter was built with a
        // matching channel count and the 16000 Hz band rate.
        highPassFilter_->process(buffer, true);
    }
    // 11.
    const bool analyzeAfter = config_.noise_suppression && config_.noise_suppression->analyze_linear_aec_output;
    // Feeds the lowest band of each channel to its suppressor. The flag decides whether this
    // happens before or after the canceller has altered the buffer. 160 samples are 10 ms at 16000
    // Hz, and a band of another length is skipped.
    auto analyzeNoise = [&] {
        for (std::size_t k = 0; k < noiseSuppressors_.size() && k < buffer.numChannels(); ++k) {
            const std::span<float> band = buffer.splitBand(k, 0);
            if (band.size() == 160) noiseSuppressors_[k].analyze(band);
        }
    };
    if (!analyzeAfter) analyzeNoise();
    // 12.
    if (echoCanceller_) {
        if (capture_.streamDelaySet) {
            // Milliseconds become samples at 16000 Hz, then blocks of 64. With no fixed delay, 100
            // ms is 1600 samples or 25 blocks, and 50 ms is 800 samples or 12 blocks, the rest
            // being cut off. The 64-bit arithmetic keeps the product from overflowing.
            const std::int64_t samples = std::int64_t{capture_.streamDelayMs} * 16 + fixedCaptureDelaySamples_;
            echoCanceller_->blockProcessor().setAudioBufferDelay(static_cast<int>(samples / 64));
        }
        echoCanceller_->processCapture(buffer, nullptr, capture_.echoPathGainChange);
    }
    // 13.
    if (analyzeAfter) analyzeNoise();
    // 14.
    if (!noiseSuppressors_.empty()) {
        for (std::size_t k = 0; k < noiseSuppressors_.size() && k < buffer.numChannels(); ++k) {
            const std::span<float> band = buffer.splitBand(k, 0);
            if (band.size() == 160) noiseSuppressors_[k].process(band);
        }
        if (buffer.numBands() > 1) {
            // The channels share one upper band gain, the smallest of all suppressors, so they are
            // not treated differently up there: 0.8 and 0.3 give 0.3 for both. Starting at the
            // float maximum lets the first real gain win.
            float g = std::numeric_limits<float>::max();
            for (const ns::NoiseSuppressor& suppressor : noiseSuppressors_) {
                const float u = suppressor.upperBandGain();
                if (u < g) g = u;
            }
            for (std::size_t k = 0; k < noiseSuppressors_.size() && k < buffer.numChannels(); ++k) {
                for (std::size_t b = 1; b < buffer.numBands(); ++b) {
                    const std::span<float> band = buffer.splitBand(k, b);
                    // Upper bands are counted from 0, so band 1 of the buffer is upper band 0.
                    if (band.size() == 160) noiseSuppressors_[k].processUpperBand(band, b - 1, g);
                }
                for (std::size_t b = 0; b < buffer.numBands(); ++b) {
                    const std::span<float> band = buffer.splitBand(k, b);
                    if (band.size() == 160) ns::NoiseSuppressor::clampFrame(band);
                }
            }
        }
    }
    // 15.
    if (split) buffer.mergeFrequencyBands();
    // 16.
    AudioBuffer& output = captureOutputBuffer();
    // While nobody uses the output, these steps are skipped and the echo likelihood figures keep
    // their last values. The canceller and noise suppressors above still ran, so they stay
    // adapted.
    if (capture_.captureOutputUsed) {
        if (fullBandCaptureBuffer_ &&
            (states_.highPassFilter || states_.noiseSuppressor || (echoCanceller_ && states_.echoCanceller))) {
            // The band stages worked on the lower rate buffer, so their result has to be carried
            // over before gain control and output read the full band one.
            buffer.copyToBuffer(*fullBandCaptureBuffer_);
        }
        // Comes before the gain controller, so the detector sees the signal without the gain added
        // there.
        if (echoDetector_) echoDetector_->analyzeCaptureAudio(output.channel(0).first(output.numFrames()));
        if (gainController_) gainController_->process(levelChanged, output);
        if (echoDetector_) {
            stats_.residual_echo_likelihood = static_cast<double>(echoDetector_->echoLikelihood());
            stats_.residual_echo_likelihood_recent_max = static_cast<double>(echoDetector_->echoLikelihoodRecentMax());
        }
    }
    // 17.
    if (echoCanceller_) {
        const BlockProcessor::Metrics metrics = echoCanceller_->getMetrics();
        stats_.echo_return_loss = metrics.echo_return_loss;
        stats_.echo_return_loss_enhancement = metrics.echo_return_loss_enhancement;
        stats_.delay_ms = metrics.delay_ms;
    }
    // 18.
    if (capture_.streamAnalogLevel) {
        // inputVolumeControl implies that gainController_ exists, so it can be used without a
        // further test. Without volume control the level given is simply handed back.
        if (inputVolumeControl) {
            capture_.recommendedAnalogLevel = gainController_->recommendedInputVolume();
        } else {
            capture_.recommendedAnalogLevel = capture_.streamAnalogLevel;
        }
    } else {
        capture_.recommendedAnalogLevel.reset();
    }
    // 19.
    if (levelsAdjuster_) {
        levelsAdjuster_->applyPostLevelAdjustment(output);
        // Takes effect on the next frame, as this one already had its pre gain. A recommendation
        // of 204 then scales by 204 / 255 = 0.8, and the echo path step will see the altered pre
        // gain as a change.
        if (levelsAdjuster_->emulation && capture_.recommendedAnalogLevel) {
            levelsAdjuster_->setAnalogMicGainLevel(*capture_.recommendedAnalogLevel);
        }
    }
    // 20. The first frame after a pause is muted.
    if (capture_.captureOutputUsed && !capture_.captureOutputUsedLastFrame) {
        for (std::size_t c = 0; c < output.numChannels(); ++c) std::ranges::fill(output.channel(c), 0.0f);
    }
    // Updated after the test above, so the muting lasts exactly one frame.
    capture_.captureOutputUsedLastFrame = capture_.captureOutputUsed;
}

// Render counterpart of maybeInitializeCapture, but a format change rebuilds the capture side too,
// including the canceller. The input needs at least one channel, because initialize creates no
// render buffer without one and the check would fail.
void AudioProcessingImpl::useRenderFormats(const StreamConfig& input, const StreamConfig& output) {
    if (input != formats_.renderInput || output != formats_.renderOutput) {
        ProcessingConfig next = formats_;
        next.renderInput = input;
        next.renderOutput = output;
        initializeWithConfig(next);
    }
    check(renderBuffer_.has_value(), "render buffer must exist");
}

void AudioProcessingImpl::processReverseStream(std::span<const std::span<const float>> source,
                                               const StreamConfig& input, const StreamConfig& output,
                                               std::span<const std::span<float>> destination) {
    useRenderFormats(input, output);
    renderBuffer_->copyFromFloat(source, input);
    processRenderStreamLocked();
    // The output comes from the source, not from the render buffer, which may by now be resampled,
    // downmixed and split for analysis. Equal formats are copied, limited to the shorter of each
    // pair of channels.
    if (input == output) {
        const std::size_t channels = std::min(source.size(), destination.size());
        for (std::size_t c = 0; c < channels; ++c) {
            const std::size_t n = std::min(source[c].size(), destination[c].size());
            std::copy_n(source[c].begin(), n, destination[c].begin());
        }
    } else if (renderConverter_) {
        renderConverter_->convert(source, destination);
        // Resampling rings above full scale; the float output stays on the ±1.0 scale it promises.
        const std::size_t written = renderConverter_->kind() == AudioConverter::Kind::Downmix ? 1 : output.numChannels;
        for (std::size_t c = 0; c < std::min(written, destination.size()); ++c) {
            for (float& v : destination[c].first(output.numFrames())) v = std::clamp(v, -1.0f, 1.0f);
        }
    }
}

void AudioProcessingImpl::processReverseStreamI16(std::span<const std::int16_t> source, const StreamConfig& input,
                                                  const StreamConfig& output, std::span<std::int16_t> destination) {
    useRenderFormats(input, output);
    renderBuffer_->copyFromInterleavedI16(source, input);
    processRenderStreamLocked();
    if (input == output || !renderConverter_) {
        const std::size_t n = std::min(source.size(), destination.size());
        std::copy_n(source.begin(), n, destination.begin());
        return;
    }
    // Differing formats are converted as in the float form, through the preallocated channels.
    const std::size_t inChannels = input.numChannels;
    const std::size_t inFrames = input.numFrames();
    for (std::size_t c = 0; c < inChannels; ++c) {
        const std::span<float> channel = std::span<float>(renderI16Input_).subspan(c * inFrames, inFrames);
        // source must hold inChannels * inFrames interleaved samples. With two channels, sample 3
        // of channel 1 is at 3 * 2 + 1 = 7. Dividing by 32768 maps -32768 to -1.0, the scale the
        // converter output is clamped to below.
        for (std::size_t i = 0; i < inFrames; ++i)
            channel[i] = static_cast<float>(source[i * inChannels + c]) / 32768.0f;
        renderI16InputViews_[c] = channel;
    }
    const std::size_t outChannels = output.numChannels;
    const std::size_t outFrames = output.numFrames();
    for (std::size_t c = 0; c < outChannels; ++c) {
        renderI16OutputViews_[c] = std::span<float>(renderI16Output_).subspan(c * outFrames, outFrames);
    }
    renderConverter_->convert(renderI16InputViews_, renderI16OutputViews_);
    const std::size_t written = renderConverter_->kind() == AudioConverter::Kind::Downmix ? 1 : outChannels;
    for (std::size_t c = 0; c < outChannels; ++c) {
        // After a downmix only view 0 holds this frame, so any further output channel takes its
        // samples from there instead of from stale scratch data.
        const std::span<const float> channel = renderI16OutputViews_[c < written ? c : 0];
        for (std::size_t i = 0; i < outFrames; ++i) {
            // Interleaves again; positions beyond a short destination are dropped.
            const std::size_t position = i * outChannels + c;
            if (position < destination.size()) {
                destination[position] = audio_util::floatS16ToS16(std::clamp(channel[i], -1.0f, 1.0f) * 32768.0f);
            }
        }
    }
}

// Analysis only. The detector is served before the split, because it wants the full band samples
// of the first channel.
void AudioProcessingImpl::processRenderStreamLocked() {
    AudioBuffer& render = *renderBuffer_;
    if (echoDetector_) {
        const std::span<const float> full = render.channel(0).first(render.numFrames());
        echoDetectorFillScratch_.resize(full.size());
        std::copy(full.begin(), full.end(), echoDetectorFillScratch_.begin());
        if (echoDetectorRenderQueue_) {
            // A full queue means no capture call has emptied it for 100 frames. The detector then
            // takes the waiting frames here, in order, which makes room so that the new frame is
            // not lost.
            if (echoDetectorRenderQueue_->size() == echoDetectorRenderQueue_->capacity()) {
                while (echoDetectorRenderQueue_->remove(echoDetectorEmptyScratch_)) {
                    echoDetector_->analyzeRenderAudio(echoDetectorEmptyScratch_);
                }
            }
            echoDetectorRenderQueue_->insert(echoDetectorFillScratch_);
        }
    }
    // The render processing rate equals that of capture when the canceller is on, so both sides
    // reach it with the same number of bands.
    if (renderProcessingFormat_.sampleRateHz > kBandRate && states_.echoCanceller) render.splitIntoFrequencyBands();
    if (echoCanceller_) echoCanceller_->analyzeRender(render);
}

}  // namespace tevrin

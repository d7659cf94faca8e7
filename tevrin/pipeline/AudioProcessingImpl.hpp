#pragma once

#include "tevrin/ns/NoiseSuppressor.hpp"
#include "tevrin/pipeline/AudioBuffer.hpp"
#include "tevrin/pipeline/AudioConverter.hpp"
#include "tevrin/pipeline/AudioProcessingConfig.hpp"
#include "tevrin/pipeline/AudioSamplesScaler.hpp"
#include "tevrin/pipeline/EchoCanceller3.hpp"
#include "tevrin/pipeline/GainController2.hpp"
#include "tevrin/pipeline/HighPassFilter.hpp"
#include "tevrin/pipeline/ResidualEchoDetector.hpp"
#include "tevrin/pipeline/StreamConfig.hpp"
#include "tevrin/pipeline/SwapQueue.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace tevrin {

// The pre-amplifier, the capture level adjustment and the emulated analog microphone gain: a
// ramped gain at the start and one at the end of the capture chain.
struct CaptureLevelsAdjuster {
    CaptureLevelsAdjuster(float preAdjustmentGain, float postGain, std::optional<int> emulatedLevel);

    // Level clamped to 0..255; becomes the pre scaler's target with the pre-adjustment gain.
    void setAnalogMicGainLevel(int level);
    void setPreAdjustmentGain(float gain);
    void applyPreLevelAdjustment(AudioBuffer& buffer) { preScaler.process(buffer); }
    void applyPostLevelAdjustment(AudioBuffer& buffer) { postScaler.process(buffer); }

    int emulatedLevel = 255;
    float preAdjustmentGain = 1.0f;
    float effectivePreGain = 1.0f;
    AudioSamplesScaler preScaler;
    AudioSamplesScaler postScaler;
    bool emulation = false;

private:
    void updateEffectiveGain();
};

// The capture and render pipeline behind the facade. Every stage is optional and built from the
// configuration and the stream formats; a change of either rebuilds what depends on it, losing
// its adaptation. The caller has checked every format (rates 8000..384000 Hz, at least one
// channel, output channels 1 or equal to the input's); a broken format stops the process.
// One thread at a time; nothing allocates per steady frame.
class AudioProcessingImpl {
public:
    explicit AudioProcessingImpl(const AudioProcessingConfig& config);

    void initializeWithConfig(const ProcessingConfig& formats);
    void initialize();
    // The gain controller is validated; an invalid one is dropped.
    void applyConfig(const AudioProcessingConfig& config);
    void setRuntimeSetting(const RuntimeSetting& setting) { runtimeSettings_.push_back(setting); }
    void setEchoDetector();

    void processStream(std::span<const std::span<const float>> source, const StreamConfig& input,
                       const StreamConfig& output, std::span<const std::span<float>> destination);
    void processStreamI16(std::span<const std::int16_t> source, const StreamConfig& input, const StreamConfig& output,
                          std::span<std::int16_t> destination);
    void processReverseStream(std::span<const std::span<const float>> source, const StreamConfig& input,
                              const StreamConfig& output, std::span<const std::span<float>> destination);
    void processReverseStreamI16(std::span<const std::int16_t> source, const StreamConfig& input,
                                 const StreamConfig& output, std::span<std::int16_t> destination);

    // A delay in ms, passed to the echo canceller on every later capture frame.
    void setStreamDelayMs(std::int32_t delayMs);
    // The analog-level-changed flag: a level had been set before and differs.
    void setStreamAnalogLevel(std::int32_t level);
    std::optional<std::int32_t> recommendedAnalogLevel() const { return capture_.recommendedAnalogLevel; }
    std::optional<std::int32_t> streamAnalogLevel() const { return capture_.streamAnalogLevel; }

    const AudioProcessingStats& statistics() const { return stats_; }
    const AudioProcessingConfig& config() const { return config_; }
    const ProcessingConfig& formats() const { return formats_; }
    int captureProcessingRate() const { return captureProcessingRate_; }
    const StreamConfig& renderProcessingFormat() const { return renderProcessingFormat_; }

    // Stages, for inspection.
    EchoCanceller3* echoCanceller() { return echoCanceller_ ? &*echoCanceller_ : nullptr; }
    const HighPassFilter* highPassFilter() const { return highPassFilter_ ? &*highPassFilter_ : nullptr; }
    const GainController2* gainController() const { return gainController_ ? &*gainController_ : nullptr; }
    const ResidualEchoDetector* echoDetector() const { return echoDetector_ ? &*echoDetector_ : nullptr; }
    const CaptureLevelsAdjuster* levelsAdjuster() const { return levelsAdjuster_ ? &*levelsAdjuster_ : nullptr; }
    std::size_t numNoiseSuppressors() const { return noiseSuppressors_.size(); }
    const AudioBuffer* captureBuffer() const { return captureBuffer_ ? &*captureBuffer_ : nullptr; }
    bool hasFullBandBuffer() const { return fullBandCaptureBuffer_.has_value(); }
    bool hasRenderBuffer() const { return renderBuffer_.has_value(); }
    bool hasRenderConverter() const { return renderConverter_.has_value(); }
    bool captureOutputUsed() const { return capture_.captureOutputUsed; }
    bool echoPathGainChange() const { return capture_.echoPathGainChange; }

private:
    struct SubmoduleStates {
        bool highPassFilter = false;
        bool noiseSuppressor = false;
        bool gainController = false;
        bool levelAdjustment = false;
        bool echoCanceller = false;
        friend bool operator==(const SubmoduleStates&, const SubmoduleStates&) = default;
    };
    struct CaptureState {
        std::optional<std::int32_t> streamAnalogLevel;
        std::optional<std::int32_t> recommendedAnalogLevel;
        float previousPreAdjustmentGain = -1.0f;
        std::int32_t playoutVolume = -1;
        std::int32_t previousPlayoutVolume = -1;
        std::int32_t streamDelayMs = 0;
        bool streamDelaySet = false;
        bool captureOutputUsed = true;
        bool captureOutputUsedLastFrame = true;
        bool echoPathGainChange = false;
        bool analogLevelChanged = false;
    };

    bool updateSubmoduleStates();
    bool anySubmoduleSet() const;
    void maybeInitializeCapture(const StreamConfig& input, const StreamConfig& output);
    void initializeHighPassFilter(bool force);
    void initializeNoiseSuppressor();
    void initializeGainController2();
    void initializeEchoController();
    void initializeLevelsAdjuster();
    void applyRuntimeSettings();
    void processCaptureStreamLocked();
    // Reinitialises for render formats other than the current ones; the render buffer then exists.
    void useRenderFormats(const StreamConfig& input, const StreamConfig& output);
    void processRenderStreamLocked();
    AudioBuffer& captureOutputBuffer();

    AudioProcessingStats stats_;
    std::optional<AudioBuffer> captureBuffer_;
    std::optional<AudioBuffer> fullBandCaptureBuffer_;
    CaptureState capture_;
    std::optional<EchoCanceller3> echoCanceller_;
    std::optional<GainController2> gainController_;
    std::vector<ns::NoiseSuppressor> noiseSuppressors_;
    std::optional<HighPassFilter> highPassFilter_;
    std::optional<ResidualEchoDetector> echoDetector_;
    std::optional<CaptureLevelsAdjuster> levelsAdjuster_;
    std::optional<AudioBuffer> renderBuffer_;
    std::optional<AudioConverter> renderConverter_;
    std::deque<RuntimeSetting> runtimeSettings_;
    std::optional<SwapQueue<std::vector<float>>> echoDetectorRenderQueue_;
    std::vector<float> echoDetectorFillScratch_;
    std::vector<float> echoDetectorEmptyScratch_;
    // The 16-bit render call's format conversion: channels of the input and of the output.
    std::vector<float> renderI16Input_;
    std::vector<float> renderI16Output_;
    std::vector<std::span<const float>> renderI16InputViews_;
    std::vector<std::span<float>> renderI16OutputViews_;
    AudioProcessingConfig config_;
    ProcessingConfig formats_;
    StreamConfig renderProcessingFormat_{16000, 1};
    int captureProcessingRate_ = 16000;
    std::int64_t fixedCaptureDelaySamples_ = 0;
    SubmoduleStates states_;
    bool reinitializationPending_ = true;
};

}  // namespace tevrin

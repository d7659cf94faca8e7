#pragma once

#include "tevrin/agc2/AdaptiveDigitalGainController.hpp"
#include "tevrin/agc2/GainApplier.hpp"
#include "tevrin/agc2/Limiter.hpp"
#include "tevrin/agc2/NoiseLevelEstimator.hpp"
#include "tevrin/agc2/SaturationProtector.hpp"
#include "tevrin/agc2/SpeechLevelEstimator.hpp"
#include "tevrin/agc2/VadWrapper.hpp"
#include "tevrin/pipeline/AudioBuffer.hpp"
#include "tevrin/pipeline/InputVolumeController.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tevrin {

struct GainController2Config {
    float fixed_digital_gain_db = 0.0f;
    bool adaptive_digital_enabled = false;
    float headroom_db = 5.0f;
    float max_gain_db = 50.0f;
    float initial_gain_db = 15.0f;
    float max_gain_change_db_per_second = 6.0f;
    float max_output_noise_level_dbfs = -50.0f;
    bool input_volume_controller_enabled = false;

    static GainController2Config defaults() { return {}; }
    // This configuration with the adaptive stage's values at their defaults unless the stage is
    // enabled: the speech level estimator of the input volume controller then runs on the defaults,
    // and the configuration reported back shows what takes effect.
    GainController2Config withAdaptiveDefaultsUnlessEnabled() const;
};

// The last capture stage: optional adaptive digital gain, fixed digital gain and the limiter on
// every channel of the full-band frame, driven by the speech probability and levels of channel 0;
// optionally hosts the input volume controller. One call to process per 10 ms frame.
class GainController2 {
public:
    static constexpr int kMinSpeechRunFrames = 12;
    static constexpr float kInitialSaturationHeadroomDb = 20.0f;
    static constexpr int kVadResetPeriodMs = 1500;

    // Rate 16000, 32000 or 48000 Hz; at least one channel when the input volume controller is on.
    // With `useInternalVad` the recurrent network detector runs on channel 0.
    GainController2(const GainController2Config& config, const InputVolumeControllerConfig& inputVolumeConfig,
                    int sampleRateHz, std::size_t numChannels, bool useInternalVad);
    // The same with a given detector in place of the internal one (or none).
    GainController2(const GainController2Config& config, const InputVolumeControllerConfig& inputVolumeConfig,
                    int sampleRateHz, std::size_t numChannels, std::optional<VoiceActivityDetectorWrapper> vad);

    // On the raw capture frame, with the volume the host applied to it.
    void analyze(int appliedInputVolume, const AudioBuffer& audio);
    // On the full-band frame at the end of the capture chain; in place.
    void process(bool inputVolumeChanged, AudioBuffer& audio);
    void setCaptureOutputUsed(bool used);
    // A run-time fixed gain change: from the next frame on, ramping from the current factor. A
    // different factor restarts the limiter envelope.
    void setFixedGainDb(float gainDb);

    std::optional<int> recommendedInputVolume() const { return recommendedInputVolume_; }

    // Parts present for this configuration (null when absent).
    const SpeechLevelEstimator* speechLevelEstimator() const { return ptr(speechLevelEstimator_); }
    const NoiseLevelEstimator* noiseLevelEstimator() const { return ptr(noiseLevelEstimator_); }
    const SaturationProtector* saturationProtector() const { return ptr(saturationProtector_); }
    const AdaptiveDigitalGainController* adaptiveDigitalController() const { return ptr(adaptiveDigitalController_); }
    const InputVolumeController* inputVolumeController() const { return ptr(inputVolumeController_); }
    const Limiter& limiter() const { return limiter_; }
    const GainApplier& fixedGainApplier() const { return fixedGainApplier_; }
    bool hasVad() const { return vad_.has_value(); }

    // Levels of channel 0 in the last processed frame.
    float lastPeakDbfs() const { return lastPeakDbfs_; }
    float lastRmsDbfs() const { return lastRmsDbfs_; }
    float lastSpeechProbability() const { return lastSpeechProbability_; }

private:
    template <typename T>
    static const T* ptr(const std::optional<T>& value) {
        return value ? &*value : nullptr;
    }

    std::optional<VoiceActivityDetectorWrapper> vad_;
    std::optional<SpeechLevelEstimator> speechLevelEstimator_;
    std::optional<InputVolumeController> inputVolumeController_;
    std::optional<NoiseLevelEstimator> noiseLevelEstimator_;
    std::optional<SaturationProtector> saturationProtector_;
    std::optional<AdaptiveDigitalGainController> adaptiveDigitalController_;
    GainApplier fixedGainApplier_;
    Limiter limiter_;
    std::optional<int> recommendedInputVolume_;
    std::vector<std::span<float>> channels_;
    float lastPeakDbfs_ = kMinLevelDbfs;
    float lastRmsDbfs_ = kMinLevelDbfs;
    float lastSpeechProbability_ = 0.0f;
};

}  // namespace tevrin

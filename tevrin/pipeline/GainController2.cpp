/*
 * Levels and limits the finished capture frame in place on all its channels, with decisions taken
 * from channel 0. Each process call measures speech probability, peak and RMS before any gain is
 * applied, feeds them to the estimators, then runs adaptive gain, fixed gain and limiter in that
 * order. The configuration decides at construction which optional parts exist, and process skips
 * the absent ones. When the input volume controller is hosted, analyze has to see the raw frame
 * before process, because the recommendation made in process needs the applied volume handed over
 * there.
 */
#include "tevrin/pipeline/GainController2.hpp"

#include "tevrin/base/Check.hpp"

#include <cmath>

namespace tevrin {
namespace {

// Amplitude ratio, not power: 20 dB gives 10, 0 dB gives 1 and -6 dB about 0.5.
float gainDbToFactor(float db) { return std::pow(10.0f, db / 20.0f); }

AdaptiveDigitalConfig adaptiveValues(const GainController2Config& config) {
    return {config.headroom_db, config.max_gain_db, config.initial_gain_db, config.max_gain_change_db_per_second,
            config.max_output_noise_level_dbfs};
}

std::optional<VoiceActivityDetectorWrapper> internalVad(bool use, int sampleRateHz) {
    // Without a detector, process works with a speech probability of 0 in every frame.
    if (!use) return std::nullopt;
    return VoiceActivityDetectorWrapper::withResetPeriod(GainController2::kVadResetPeriodMs, SimdBackend::Neon,
                                                         sampleRateHz);
}

}  // namespace

// Works on a copy and replaces just the five values that adaptiveValues hands on; the fixed gain
// and both enable flags come through unchanged.
GainController2Config GainController2Config::withAdaptiveDefaultsUnlessEnabled() const {
    GainController2Config config = *this;
    if (adaptive_digital_enabled) return config;
    const GainController2Config d = defaults();
    config.headroom_db = d.headroom_db;
    config.max_gain_db = d.max_gain_db;
    config.initial_gain_db = d.initial_gain_db;
    config.max_gain_change_db_per_second = d.max_gain_change_db_per_second;
    config.max_output_noise_level_dbfs = d.max_output_noise_level_dbfs;
    return config;
}

GainController2::GainController2(const GainController2Config& config,
                                 const InputVolumeControllerConfig& inputVolumeConfig, int sampleRateHz,
                                 std::size_t numChannels, bool useInternalVad)
    : GainController2(config, inputVolumeConfig, sampleRateHz, numChannels, internalVad(useInternalVad, sampleRateHz)) {
}

GainController2::GainController2(const GainController2Config& config,
                                 const InputVolumeControllerConfig& inputVolumeConfig, int sampleRateHz,
                                 std::size_t numChannels, std::optional<VoiceActivityDetectorWrapper> vad)
    : vad_(std::move(vad)),
      fixedGainApplier_(false, gainDbToFactor(config.fixed_digital_gain_db)),
      limiter_(sampleRateHz) {
    const AdaptiveDigitalConfig adaptive = adaptiveValues(config);
    // Both features read the speech level, so either one creates the estimator; the checks in
    // process rely on it existing whenever the adaptive controller does.
    if (config.adaptive_digital_enabled || config.input_volume_controller_enabled) {
        speechLevelEstimator_.emplace(adaptive, kMinSpeechRunFrames);
    }
    if (config.input_volume_controller_enabled) {
        inputVolumeController_.emplace(numChannels, inputVolumeConfig);
        inputVolumeController_->initialize();
    }
    if (config.adaptive_digital_enabled) {
        noiseLevelEstimator_.emplace();
        saturationProtector_.emplace(kInitialSaturationHeadroomDb, kMinSpeechRunFrames);
        adaptiveDigitalController_.emplace(adaptive, kMinSpeechRunFrames);
    }
    channels_.reserve(numChannels);
}

void GainController2::analyze(int appliedInputVolume, const AudioBuffer& audio) {
    recommendedInputVolume_.reset();
    if (inputVolumeController_) inputVolumeController_->analyzeInputAudio(appliedInputVolume, audio);
}

void GainController2::setCaptureOutputUsed(bool used) {
    if (inputVolumeController_) inputVolumeController_->handleCaptureOutputUsedChange(used);
}

void GainController2::setFixedGainDb(float gainDb) {
    const float factor = gainDbToFactor(gainDb);
    // The comparison has to come before setGainFactor, which replaces the factor it compares with.
    if (factor != fixedGainApplier_.gainFactor()) limiter_.levelEstimator().setEnvelopeState(0.0f);
    fixedGainApplier_.setGainFactor(factor);
}

void GainController2::process(bool inputVolumeChanged, AudioBuffer& audio) {
    recommendedInputVolume_.reset();
    if (inputVolumeChanged) {
        // Levels gathered at the old microphone volume no longer fit the signal, so both start
        // over before this frame is measured.
        if (speechLevelEstimator_) speechLevelEstimator_->reset();
        if (saturationProtector_) saturationProtector_->reset();
    }

    const std::size_t n = audio.numFrames();
    // The views point into this frame's buffer, so they are rebuilt on each call; clearing keeps
    // the capacity reserved at construction.
    channels_.clear();
    for (std::size_t c = 0; c < audio.numChannels(); ++c) channels_.push_back(audio.channel(c).first(n));
    check(!channels_.empty(), "gain controller: no channels");
    const std::span<const float> first = channels_[0];

    const float speechProbability = vad_ ? vad_->analyze(first) : 0.0f;

    float peak = 0.0f;
    float sumSquares = 0.0f;
    for (const float x : first) {
        const float a = std::fabs(x);
        if (a > peak) peak = a;  // NaN never wins
        sumSquares += x * x;
    }
    // Samples 3 and -4 give a peak of 4 and an RMS of sqrt(25 / 2), about 3.54; an empty frame
    // counts as 0 instead of dividing by zero.
    const float rms = n > 0 ? std::sqrt(sumSquares / static_cast<float>(n)) : 0.0f;
    const float peakDbfs = floatS16ToDbfs(peak);
    const float rmsDbfs = floatS16ToDbfs(rms);
    lastPeakDbfs_ = peakDbfs;
    lastRmsDbfs_ = rmsDbfs;
    lastSpeechProbability_ = speechProbability;

    float noiseLevelDbfs = kMinLevelDbfs;
    if (noiseLevelEstimator_) noiseLevelDbfs = noiseLevelEstimator_->analyze(channels_);

    if (speechLevelEstimator_) {
        speechLevelEstimator_->update(rmsDbfs, speechProbability);
        if (inputVolumeController_) {
            // A level that is not yet reliable is passed as no value: the controller goes on
            // counting speech frames but does not move the volume for it.
            const std::optional<float> level = speechLevelEstimator_->isConfident()
                                                   ? std::optional<float>(speechLevelEstimator_->levelDbfs())
                                                   : std::nullopt;
            recommendedInputVolume_ = inputVolumeController_->recommendInputVolume(speechProbability, level);
        }
    }

    if (adaptiveDigitalController_) {
        check(saturationProtector_.has_value(),
              "saturation protector must exist when adaptive digital controller exists");
        check(speechLevelEstimator_.has_value(), "speech level must exist when adaptive digital controller exists");
        check(noiseLevelEstimator_.has_value(), "noise level must exist when adaptive digital controller exists");
        // Runs before the frame info is filled, so that headroom_db below already takes this
        // frame's peak into account.
        saturationProtector_->analyze(speechProbability, peakDbfs, speechLevelEstimator_->levelDbfs());
        AdaptiveDigitalFrameInfo info;
        info.speech_probability = speechProbability;
        info.speech_level_dbfs = speechLevelEstimator_->levelDbfs();
        info.level_reliable = speechLevelEstimator_->isConfident();
        info.noise_level_dbfs = noiseLevelDbfs;
        info.headroom_db = saturationProtector_->headroomDb();
        // The limiter runs at the end of process, so this envelope still stems from the previous
        // frame, or is 0 after a changed fixed gain.
        info.limiter_level_dbfs = floatS16ToDbfs(limiter_.levelEstimator().envelopeState());
        adaptiveDigitalController_->process(info, channels_);
    }

    // The limiter comes last so that peaks raised by the adaptive or the fixed gain still pass
    // through it.
    fixedGainApplier_.applyGain(channels_);
    limiter_.process(channels_);
}

}  // namespace tevrin

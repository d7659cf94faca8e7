#pragma once

#include "tevrin/agc2/ClippingPredictor.hpp"
#include "tevrin/pipeline/AudioBuffer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tevrin {

// Volumes are on the host's analog scale 0..255.
struct InputVolumeControllerConfig {
    std::int32_t min_volume = 20;
    std::int32_t volume_floor_after_clipping = 70;
    std::int32_t clipping_volume_step = 15;
    float clipping_ratio_threshold = 0.1f;
    std::int32_t clipping_hold_frames = 300;
    std::int32_t target_level_max_dbfs = -18;
    std::int32_t target_level_min_dbfs = -30;
    std::int32_t update_wait_frames = 0;  // raised to 1
    float speech_probability_threshold = 0.5f;
    float speech_ratio_threshold = 0.8f;
    bool clipping_predictor_enabled = false;

    static InputVolumeControllerConfig defaults() { return {}; }
};

// The volume recommendation of one capture channel.
class MonoInputVolumeController {
public:
    MonoInputVolumeController(int minVolume, int volumeFloorAfterClipping, int updateWaitFrames,
                              float speechProbabilityThreshold, float speechRatioThreshold);

    void initialize();
    // The volume the host applied to the frame now being processed.
    void setAppliedVolume(int volume) { recommendedVolume_ = volume; }
    // Lowers the ceiling and, above the floor, the volume by `step`.
    void handleClipping(int step);
    // `levelError` in whole dB: how far the speech level lies outside the target range.
    void process(std::optional<int> levelError, float speechProbability);
    void handleCaptureOutputUsedChange(bool used);

    int recommendedVolume() const { return recommendedVolume_; }
    int lastRecommendedVolume() const { return lastRecommendedVolume_; }
    int maxVolume() const { return maxVolume_; }
    int volumeFloorAfterClipping() const { return volumeFloorAfterClipping_; }
    bool captureOutputUsed() const { return captureOutputUsed_; }
    bool volumeCheckPending() const { return volumeCheckPending_; }

private:
    void setVolume(int newVolume);
    void updateVolume(int levelError);

    int minVolume_;
    int volumeFloorAfterClipping_;
    int maxVolume_ = 255;
    int lastRecommendedVolume_ = 0;
    int recommendedVolume_ = 0;
    int updateWaitFrames_;
    int framesSinceUpdate_ = 0;
    int speechFramesSinceUpdate_ = 0;
    float speechProbabilityThreshold_;
    float speechRatioThreshold_;
    bool captureOutputUsed_ = true;
    bool volumeCheckPending_ = true;
    bool inStartup_ = true;
    bool isFirstFrame_ = true;
};

// Recommends the analog input volume: down quickly when the raw capture clips, otherwise in small
// steps that keep the speech level inside the target range. The host's manual changes are
// followed. Per frame: analyzeInputAudio with the applied volume on the raw capture, then
// recommendInputVolume after processing.
class InputVolumeController {
public:
    // At least one channel; stops the process otherwise.
    InputVolumeController(std::size_t numChannels, const InputVolumeControllerConfig& config);

    void initialize();
    void analyzeInputAudio(int appliedVolume, const AudioBuffer& audio);
    // Absent without an applied volume since the last call.
    std::optional<int> recommendInputVolume(float speechProbability, std::optional<float> speechLevelDbfs);
    void handleCaptureOutputUsedChange(bool used);

    int recommendedVolume() const { return recommendedVolume_; }
    std::size_t controllingChannel() const { return controllingChannel_; }
    const MonoInputVolumeController& channel(std::size_t c) const { return channels_.at(c); }
    std::size_t numChannels() const { return channels_.size(); }
    bool captureOutputUsed() const { return captureOutputUsed_; }
    const ClippingPredictor* clippingPredictor() const { return clippingPredictor_.get(); }
    // Warnings the clipping predictor raised when it was built.
    int warningsLogged() const { return clippingPredictor_ ? clippingPredictor_->warningsLogged() : 0; }

private:
    void aggregateChannelLevels();

    std::unique_ptr<ClippingPredictor> clippingPredictor_;
    std::vector<MonoInputVolumeController> channels_;
    std::vector<std::span<const float>> channelViews_;
    std::optional<int> appliedVolume_;
    std::size_t controllingChannel_ = 0;
    int minVolume_;
    int clippingVolumeStep_;
    float clippingRatioThreshold_;
    int clippingHoldFrames_;
    int framesSinceClipping_;
    int targetLevelMaxDbfs_;
    int targetLevelMinDbfs_;
    int recommendedVolume_ = 0;
    bool captureOutputUsed_ = true;
    bool usePredictedStep_;
};

}  // namespace tevrin

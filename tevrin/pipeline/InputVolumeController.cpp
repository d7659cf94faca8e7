/*
 * Recommends a microphone volume from 0 to 255, lowering it on clipping and moving it towards a
 * target range of speech levels. For each frame analyzeInputAudio takes the applied volume and
 * handles clipping, then recommendInputVolume turns the speech level into an error in dB and
 * returns the result. Each channel keeps its own volume state, and the lowest channel volume
 * becomes the common recommendation. A large difference between applied and last recommended
 * volume counts as a user's change and is followed rather than fought.
 */
#include "tevrin/pipeline/InputVolumeController.hpp"

#include "tevrin/agc2/VolumeGainMap.hpp"
#include "tevrin/base/Check.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace {

constexpr int kMaxVolume = 255;
// A jump larger than this between the applied and the last recommended volume is the user's.
constexpr int kMaxResidualGainChange = 25;
// Bounds the gain step of a single update: an error of 40 dB is handled as 15, and the rest is
// left to later updates.
constexpr int kMaxLevelErrorDb = 15;
constexpr float kMinLevelDbfsClamp = -90.0f;
constexpr float kMaxLevelDbfsClamp = 30.0f;

// The volume is used directly as a table index, so it must lie within 0 to 255.
int gainDbOf(int volume) { return volumeGainMap()[static_cast<std::size_t>(volume)]; }

}  // namespace

MonoInputVolumeController::MonoInputVolumeController(int minVolume, int volumeFloorAfterClipping, int updateWaitFrames,
                                                     float speechProbabilityThreshold, float speechRatioThreshold)
    : minVolume_(minVolume),
      volumeFloorAfterClipping_(volumeFloorAfterClipping),
      updateWaitFrames_(std::max(updateWaitFrames, 1)),
      speechProbabilityThreshold_(speechProbabilityThreshold),
      speechRatioThreshold_(speechRatioThreshold) {}

void MonoInputVolumeController::initialize() {
    maxVolume_ = kMaxVolume;
    captureOutputUsed_ = true;
    // The applied volume is not known yet, so adopting it is left to the next process call.
    volumeCheckPending_ = true;
    framesSinceUpdate_ = 0;
    speechFramesSinceUpdate_ = 0;
    isFirstFrame_ = true;
}

void MonoInputVolumeController::handleCaptureOutputUsedChange(bool used) {
    // The volume may have moved while the output was unused, so the switch back to used has it
    // read again.
    if (used && !captureOutputUsed_) volumeCheckPending_ = true;
    captureOutputUsed_ = used;
}

void MonoInputVolumeController::setVolume(int newVolume) {
    // At this point the member holds the volume in force, which is compared with the last one
    // recommended; 0 counts as muted and is left alone.
    const int applied = recommendedVolume_;
    if (applied < 1 || applied > kMaxVolume) return;
    // With a last recommendation of 100, an applied 126 is adopted and newVolume is dropped, while
    // 125 is still taken as a small deviation and newVolume goes ahead.
    if (applied > lastRecommendedVolume_ + kMaxResidualGainChange ||
        applied < lastRecommendedVolume_ - kMaxResidualGainChange) {
        // The user moved the volume: follow it, and never recommend above it.
        lastRecommendedVolume_ = applied;
        // A user who goes above a ceiling lowered by clipping raises that ceiling again.
        if (applied > maxVolume_) maxVolume_ = applied;
        return;
    }
    newVolume = std::min(newVolume, maxVolume_);
    if (newVolume != lastRecommendedVolume_) {
        recommendedVolume_ = newVolume;
        lastRecommendedVolume_ = newVolume;
    }
}

void MonoInputVolumeController::handleClipping(int step) {
    // The ceiling drops even when the volume already sits at the floor, so later level updates
    // cannot climb straight back. With step 15 and floor 70, a ceiling of 255 becomes 240 and a
    // volume of 80 becomes 70, not 65.
    maxVolume_ = std::max(volumeFloorAfterClipping_, maxVolume_ - step);
    if (lastRecommendedVolume_ > volumeFloorAfterClipping_) {
        setVolume(std::max(volumeFloorAfterClipping_, lastRecommendedVolume_ - step));
        // A new waiting window starts, so speech counted before the drop does not trigger an
        // update right after it.
        framesSinceUpdate_ = 0;
        speechFramesSinceUpdate_ = 0;
        isFirstFrame_ = false;
    }
}

// Walks the gain map one volume at a time until the mapped gain has changed by the error. An error
// of 6 stops at the first volume at least 6 dB above the start, or at 255; a negative error walks
// down, no further than the minimum volume.
void MonoInputVolumeController::updateVolume(int levelError) {
    const int error = std::clamp(levelError, -kMaxLevelErrorDb, kMaxLevelErrorDb);
    const int start = lastRecommendedVolume_;
    int volume = start;
    if (error > 0) {
        while (volume < kMaxVolume && gainDbOf(volume) - gainDbOf(start) < error) ++volume;
    } else {
        while (volume > minVolume_ && volume > 0 && gainDbOf(volume) - gainDbOf(start) > error) --volume;
    }
    setVolume(volume);
}

void MonoInputVolumeController::process(std::optional<int> levelError, float speechProbability) {
    if (volumeCheckPending_) {
        volumeCheckPending_ = false;
        const int applied = recommendedVolume_;
        // A volume of 0 is raised to the minimum during startup only; later it means muted and
        // stays untouched.
        const bool skip = (applied == 0 && !inStartup_) || applied < 0 || applied > kMaxVolume;
        if (!skip) {
            recommendedVolume_ = std::max(applied, minVolume_);
            lastRecommendedVolume_ = recommendedVolume_;
            inStartup_ = false;
            framesSinceUpdate_ = 0;
            speechFramesSinceUpdate_ = 0;
            isFirstFrame_ = true;
        }
    }
    if (speechProbability >= speechProbabilityThreshold_) ++speechFramesSinceUpdate_;
    if (++framesSinceUpdate_ >= updateWaitFrames_) {
        // With a wait of 100 frames, 60 speech frames give a ratio of 0.6; the volume moves at
        // most once per such window, and both counters restart whether it moves or not.
        const float speechRatio = static_cast<float>(speechFramesSinceUpdate_) / static_cast<float>(updateWaitFrames_);
        framesSinceUpdate_ = 0;
        speechFramesSinceUpdate_ = 0;
        // The first-frame flag matters for a wait of 1, where the window closes on the very frame
        // that adopted the volume.
        if (!isFirstFrame_ && speechRatio >= speechRatioThreshold_ && levelError && *levelError != 0) {
            updateVolume(*levelError);
        }
    }
    isFirstFrame_ = false;
}

InputVolumeController::InputVolumeController(std::size_t numChannels, const InputVolumeControllerConfig& config)
    : minVolume_(config.min_volume),
      clippingVolumeStep_(config.clipping_volume_step),
      clippingRatioThreshold_(config.clipping_ratio_threshold),
      clippingHoldFrames_(config.clipping_hold_frames),
      framesSinceClipping_(config.clipping_hold_frames),
      targetLevelMaxDbfs_(config.target_level_max_dbfs),
      targetLevelMinDbfs_(config.target_level_min_dbfs) {
    // aggregateChannelLevels reads channel 0 unconditionally.
    check(numChannels > 0, "input volume controller: at least one channel is required");
    ClippingPredictorConfig predictorConfig;
    predictorConfig.enabled = config.clipping_predictor_enabled;
    clippingPredictor_ = createClippingPredictor(numChannels, predictorConfig);
    usePredictedStep_ = clippingPredictor_ != nullptr;
    channels_.reserve(numChannels);
    for (std::size_t c = 0; c < numChannels; ++c) {
        channels_.emplace_back(config.min_volume, config.volume_floor_after_clipping, config.update_wait_frames,
                               config.speech_probability_threshold, config.speech_ratio_threshold);
    }
    channelViews_.reserve(numChannels);
}

void InputVolumeController::initialize() {
    for (MonoInputVolumeController& channel : channels_) channel.initialize();
    captureOutputUsed_ = true;
    aggregateChannelLevels();
    // Until analyzeInputAudio supplies a volume, recommendInputVolume returns nothing.
    appliedVolume_.reset();
}

// Channel volumes of 120, 90 and 90 give 90 with channel 1 in control, as a tie keeps the lower
// index. The minimum is enforced only for a known applied volume above 0, so a muted microphone is
// not turned up.
void InputVolumeController::aggregateChannelLevels() {
    int volume = channels_[0].recommendedVolume();
    controllingChannel_ = 0;
    for (std::size_t c = 1; c < channels_.size(); ++c) {
        if (channels_[c].recommendedVolume() < volume) {
            volume = channels_[c].recommendedVolume();
            controllingChannel_ = c;
        }
    }
    if (appliedVolume_ && *appliedVolume_ > 0) volume = std::max(volume, minVolume_);
    recommendedVolume_ = volume;
}

void InputVolumeController::handleCaptureOutputUsedChange(bool used) {
    for (MonoInputVolumeController& channel : channels_) channel.handleCaptureOutputUsedChange(used);
    captureOutputUsed_ = used;
}

void InputVolumeController::analyzeInputAudio(int appliedVolume, const AudioBuffer& audio) {
    appliedVolume_ = appliedVolume;
    for (MonoInputVolumeController& channel : channels_) channel.setAppliedVolume(appliedVolume);
    aggregateChannelLevels();
    if (!captureOutputUsed_) return;

    const std::size_t n = audio.numFrames();
    channelViews_.clear();
    for (std::size_t c = 0; c < audio.numChannels(); ++c) channelViews_.push_back(audio.channel(c).first(n));
    // Runs ahead of the hold check, so the predictor also sees the frames in which clipping is not
    // acted on.
    if (clippingPredictor_) clippingPredictor_->analyze(channelViews_);

    std::size_t maxClipped = 0;
    for (const std::span<const float> channel : channelViews_) {
        const auto clipped = static_cast<std::size_t>(
            std::count_if(channel.begin(), channel.end(), [](float x) { return x >= 32767.0f || x <= -32768.0f; }));
        // The worst channel decides: 48 clipped samples out of 480 give a ratio of 0.1 however
        // clean the others are.
        maxClipped = std::max(maxClipped, clipped);
    }
    const float clippedRatio =
        channelViews_.empty() || n == 0 ? 0.0f : static_cast<float>(maxClipped) / static_cast<float>(n);

    // After a reduction, clippingHoldFrames_ frames pass without another one, which gives the
    // lower volume time to take effect.
    if (framesSinceClipping_ < clippingHoldFrames_) {
        ++framesSinceClipping_;
        return;
    }
    const bool clippingDetected = clippedRatio > clippingRatioThreshold_;
    bool clippingPredicted = false;
    int predictedStep = 0;
    if (clippingPredictor_) {
        for (std::size_t c = 0; c < channels_.size(); ++c) {
            const std::optional<int> step = clippingPredictor_->estimateClippedLevelStep(
                c, recommendedVolume_, clippingVolumeStep_, channels_[c].volumeFloorAfterClipping(), kMaxVolume);
            if (step) {
                predictedStep = clippingPredicted ? std::max(predictedStep, *step) : *step;
                clippingPredicted = true;
            }
        }
    }
    int step = clippingVolumeStep_;
    // The configured step is the lower bound: with 15 configured, predictions of 8 and 22 give 22,
    // and 8 alone gives 15.
    if (clippingPredicted && usePredictedStep_) step = std::max(predictedStep, clippingVolumeStep_);
    if (clippingDetected || (clippingPredicted && usePredictedStep_)) {
        // All channels step down together, even if only one clipped, since they share one
        // microphone volume.
        for (MonoInputVolumeController& channel : channels_) channel.handleClipping(step);
        framesSinceClipping_ = 0;
        if (clippingPredictor_) clippingPredictor_->reset();
    }
    aggregateChannelLevels();
}

std::optional<int> InputVolumeController::recommendInputVolume(float speechProbability,
                                                               std::optional<float> speechLevelDbfs) {
    if (!appliedVolume_) return std::nullopt;
    aggregateChannelLevels();
    // While the output is unused, the applied volume is handed back, which asks for no change.
    if (!captureOutputUsed_) return appliedVolume_;

    std::optional<int> levelError;
    if (speechLevelDbfs) {
        const float level = std::clamp(*speechLevelDbfs, kMinLevelDbfsClamp, kMaxLevelDbfsClamp);
        float error = 0.0f;
        // With a target range of -50 to -30 dBFS, a level of -24.5 gives -5.5, rounded to -6, and
        // -40 gives 0. Zero and a missing level both leave the volume alone.
        if (level > static_cast<float>(targetLevelMaxDbfs_)) {
            error = static_cast<float>(targetLevelMaxDbfs_) - level;
        } else if (level < static_cast<float>(targetLevelMinDbfs_)) {
            error = static_cast<float>(targetLevelMinDbfs_) - level;
        }
        levelError = static_cast<int>(std::round(error));  // halves away from zero
    }
    for (MonoInputVolumeController& channel : channels_) channel.process(levelError, speechProbability);
    aggregateChannelLevels();
    // Each applied volume serves one recommendation; the next needs a new analyzeInputAudio call.
    appliedVolume_.reset();
    return recommendedVolume_;
}

}  // namespace tevrin

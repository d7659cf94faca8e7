/*
 * Proposes input volume reductions by comparing a window of the newest frames with an earlier
 * reference window. analyze feeds one level buffer per channel, and estimateClippedLevelStep only
 * reads them, so it can be asked repeatedly between frames without changing the outcome. Until a
 * buffer holds enough frames after construction or reset, no step is proposed. Both predictors
 * pass their step through stepDown, which fits it to the allowed volume range.
 */
#include "tevrin/agc2/ClippingPredictor.hpp"

#include "tevrin/agc2/VolumeGainMap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tevrin {
namespace {

using Level = ClippingPredictorLevelBuffer::Level;

// Bounds the gain reduction that the adaptive search aims for, however far the projected peak lies
// above full scale.
constexpr int kMaxVolumeDropDb = 15;

// Peak minus RMS in dB: a peak of 10000 with an RMS of 1000 gives 20 dB. Silence gives 0 dB, since
// both levels sit at the minimum.
float crestFactorDb(const Level& level) {
    return floatS16ToDbfs(level.peak) - floatS16ToDbfs(std::sqrt(level.mean_square));
}

// The step that takes `volume` down to the new volume, when it lowers it at all.
std::optional<int> stepDown(int volume, int step, int minVolume, int maxVolume) {
    // The 64-bit arithmetic keeps extreme volumes and steps from overflowing. The range can
    // shorten the step (volume 50, step 15, minimum 40 gives 10) or lengthen it when the volume
    // lies above the maximum (volume 255, step 15, maximum 200 gives 55).
    const std::int64_t wanted = static_cast<std::int64_t>(volume) - step;
    const auto newVolume = static_cast<int>(std::clamp<std::int64_t>(wanted, minVolume, maxVolume));
    const std::int64_t drop = static_cast<std::int64_t>(volume) - newVolume;
    if (drop <= 0 || drop > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(drop);
}

// Drops the fraction towards zero, so −1.5 becomes −1. Values outside the 32-bit range saturate
// before the cast, which would otherwise be undefined, and NaN ends up at the minimum.
std::int32_t truncatedThreshold(float dbfs) {
    if (!(dbfs > -2147483648.0f && dbfs < 2147483648.0f))
        return dbfs > 0 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(dbfs);
}

}  // namespace

ClippingPredictor::ClippingPredictor(std::size_t numChannels, const ClippingPredictorConfig& config)
    : windowFrames_(config.window_frames),
      referenceWindowFrames_(config.reference_window_frames),
      referenceDelayFrames_(config.reference_delay_frames) {
    // The reference window reaches furthest back, so its length plus its delay sizes the ring: 5 +
    // 5 = 10 frames by default. window_frames must fit in it too, or the window metrics stay
    // absent.
    const std::int64_t capacity =
        static_cast<std::int64_t>(config.reference_window_frames) + config.reference_delay_frames;
    const int clamped = static_cast<int>(std::clamp<std::int64_t>(capacity, 1, std::numeric_limits<int>::max()));
    buffers_.reserve(numChannels);
    for (std::size_t c = 0; c < numChannels; ++c) buffers_.emplace_back(clamped);
}

void ClippingPredictor::analyze(ConstChannelViews channels) {
    // When fewer channels arrive than there are buffers, the remaining buffers keep their old
    // history.
    const std::size_t count = std::min(channels.size(), buffers_.size());
    for (std::size_t c = 0; c < count; ++c) {
        const std::span<const float> x = channels[c];
        float sumSquares = 0.0f;
        float peak = 0.0f;
        for (const float v : x) {
            sumSquares += v * v;
            peak = std::max(peak, std::fabs(v));
        }
        const float meanSquare = x.empty() ? 0.0f : sumSquares / static_cast<float>(x.size());
        buffers_[c].push({meanSquare, peak});
    }
}

void ClippingPredictor::reset() {
    for (ClippingPredictorLevelBuffer& buffer : buffers_) buffer.reset();
}

int ClippingPredictor::warningsLogged() const {
    int count = 0;
    for (const ClippingPredictorLevelBuffer& buffer : buffers_) count += buffer.warningsLogged();
    return count;
}

ClippingEventPredictor::ClippingEventPredictor(std::size_t numChannels, const ClippingPredictorConfig& config)
    : ClippingPredictor(numChannels, config),
      clippingThresholdDbfs_(config.clipping_threshold_dbfs),
      crestFactorMarginDb_(config.crest_factor_margin_db) {}

std::optional<int> ClippingEventPredictor::estimateClippedLevelStep(std::size_t channel, int volume, int defaultStep,
                                                                    int minVolume, int maxVolume) const {
    if (channel >= buffers_.size() || volume <= minVolume) return std::nullopt;
    const ClippingPredictorLevelBuffer& buffer = buffers_[channel];
    const std::optional<Level> window = buffer.computePartialMetrics(0, windowFrames_);
    // The negated comparison makes a NaN level or threshold end in no step; the same form is used
    // in the checks below.
    if (!window || !(floatS16ToDbfs(window->peak) > clippingThresholdDbfs_)) return std::nullopt;
    const std::optional<Level> reference = buffer.computePartialMetrics(referenceDelayFrames_, referenceWindowFrames_);
    if (!reference) return std::nullopt;
    // With a margin of 3 dB and a reference crest factor of 12 dB, the window must fall below 9
    // dB: peaks that flatten against the loudness hint at clipping.
    if (!(crestFactorDb(*window) < crestFactorDb(*reference) - crestFactorMarginDb_)) return std::nullopt;
    return stepDown(volume, defaultStep, minVolume, maxVolume);
}

ClippingPeakPredictor::ClippingPeakPredictor(std::size_t numChannels, const ClippingPredictorConfig& config,
                                             bool adaptiveStep)
    : ClippingPredictor(numChannels, config),
      clippingThresholdDbfs_(truncatedThreshold(config.clipping_threshold_dbfs)),
      adaptiveStep_(adaptiveStep) {}

std::optional<int> ClippingPeakPredictor::estimateClippedLevelStep(std::size_t channel, int volume, int defaultStep,
                                                                   int minVolume, int maxVolume) const {
    if (channel >= buffers_.size() || volume <= minVolume) return std::nullopt;
    const ClippingPredictorLevelBuffer& buffer = buffers_[channel];
    const std::optional<Level> reference = buffer.computePartialMetrics(referenceDelayFrames_, referenceWindowFrames_);
    if (!reference) return std::nullopt;
    const std::optional<Level> window = buffer.computePartialMetrics(0, windowFrames_);
    const auto threshold = static_cast<float>(clippingThresholdDbfs_);
    if (!window || !(floatS16ToDbfs(window->peak) > threshold)) return std::nullopt;
    // Assumes the signal keeps its earlier crest factor: 12 dB on top of a current RMS of −10 dBFS
    // projects a peak of 2 dBFS, even if the peaks seen so far are lower.
    const float projectedPeakDbfs = crestFactorDb(*reference) + floatS16ToDbfs(std::sqrt(window->mean_square));
    if (!(projectedPeakDbfs > threshold)) return std::nullopt;

    int step = defaultStep;
    if (adaptiveStep_) {
        // The gain map only knows volumes 0..255.
        if (volume < 0 || volume > 255) return std::nullopt;
        // Rounds the overshoot up to whole dB and negates it: a projected 3.4 dBFS asks for −4 dB.
        // A projection at or below 0 dBFS asks for 0, which leaves only the default step.
        const auto gainDb =
            static_cast<int>(std::clamp(-std::ceil(projectedPeakDbfs), -static_cast<float>(kMaxVolumeDropDb), 0.0f));
        int lowered = volume;
        if (gainDb != 0) {
            const std::array<int, 256>& map = volumeGainMap();
            const int start = map[static_cast<std::size_t>(volume)];
            // Walks down to the first volume whose mapped gain lies at least the requested amount
            // below the starting one, or stops at the minimum volume or 0.
            while (lowered > minVolume && lowered > 0 && map[static_cast<std::size_t>(lowered)] - start > gainDb) {
                --lowered;
            }
        }
        // The default step is a floor, so adaptation can only make the reduction larger.
        step = std::max(volume - lowered, defaultStep);
    }
    return stepDown(volume, step, minVolume, maxVolume);
}

std::unique_ptr<ClippingPredictor> createClippingPredictor(std::size_t numChannels,
                                                           const ClippingPredictorConfig& config) {
    if (!config.enabled) return nullptr;
    if (config.mode == 0) return std::make_unique<ClippingEventPredictor>(numChannels, config);
    return std::make_unique<ClippingPeakPredictor>(numChannels, config, config.mode == 1);
}

}  // namespace tevrin

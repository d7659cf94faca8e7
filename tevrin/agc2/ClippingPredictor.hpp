#pragma once

#include "tevrin/agc2/Agc2Common.hpp"
#include "tevrin/agc2/ClippingPredictorLevelBuffer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tevrin {

struct ClippingPredictorConfig {
    std::int32_t window_frames = 5;
    std::int32_t reference_window_frames = 5;
    std::int32_t reference_delay_frames = 5;
    float clipping_threshold_dbfs = -1.0f;
    float crest_factor_margin_db = 3.0f;
    // 0: clipping events; 1: peak prediction with an adaptive step; any other: fixed step.
    std::uint8_t mode = 0;
    bool enabled = false;

    static ClippingPredictorConfig defaults() { return {}; }
};

// Anticipates clipping from the recent level history of each channel and proposes how far to
// lower the input volume.
class ClippingPredictor {
public:
    virtual ~ClippingPredictor() = default;

    // Stores the mean square and peak of every channel's frame (one level buffer per channel;
    // extra channels are ignored).
    void analyze(ConstChannelViews channels);
    void reset();

    // The volume step to take for `channel` at volume `volume`, between `minVolume` and
    // `maxVolume` (minVolume ≤ maxVolume); absent when no clipping is expected, at or below the
    // minimum, or for a channel the predictor does not have.
    virtual std::optional<int> estimateClippedLevelStep(std::size_t channel, int volume, int defaultStep, int minVolume,
                                                        int maxVolume) const = 0;

    // Capacity warnings raised by the level buffers.
    int warningsLogged() const;

protected:
    ClippingPredictor(std::size_t numChannels, const ClippingPredictorConfig& config);

    std::vector<ClippingPredictorLevelBuffer> buffers_;
    int windowFrames_;
    int referenceWindowFrames_;
    int referenceDelayFrames_;
};

// Predicts clipping when the crest factor of the latest frames falls clearly below that of
// earlier frames while the peak is already near full scale.
class ClippingEventPredictor : public ClippingPredictor {
public:
    ClippingEventPredictor(std::size_t numChannels, const ClippingPredictorConfig& config);
    std::optional<int> estimateClippedLevelStep(std::size_t channel, int volume, int defaultStep, int minVolume,
                                                int maxVolume) const override;

private:
    float clippingThresholdDbfs_;
    float crestFactorMarginDb_;
};

// Projects the coming peak from the earlier crest factor and the latest RMS level.
class ClippingPeakPredictor : public ClippingPredictor {
public:
    ClippingPeakPredictor(std::size_t numChannels, const ClippingPredictorConfig& config, bool adaptiveStep);
    std::optional<int> estimateClippedLevelStep(std::size_t channel, int volume, int defaultStep, int minVolume,
                                                int maxVolume) const override;

private:
    std::int32_t clippingThresholdDbfs_;
    bool adaptiveStep_;
};

// Null unless the configuration enables a predictor.
std::unique_ptr<ClippingPredictor> createClippingPredictor(std::size_t numChannels,
                                                           const ClippingPredictorConfig& config);

}  // namespace tevrin

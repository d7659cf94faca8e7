/*
 * Tracks the strongest coefficient of each high-passed impulse response and derives from it a
 * delay, a gain and a verdict on whether the delay is steady. Every update moves one shared region
 * on, filters that stretch of all responses, then analyses it channel by channel. Peak, gain and
 * delay are refreshed in each update, whereas the floor statistics build up over a sweep and are
 * judged at its last region. The channel results are finally merged into one flag, the largest
 * gain and the smallest delay.
 */
#include "tevrin/aec3/linear/FilterAnalyzer.hpp"

#include "tevrin/aec3/blocks/Aec3Common.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace {

// 5 s and 1.5 s of blocks.
constexpr std::size_t kGainTrackingBlocks = 1250;
constexpr std::size_t kConsistentEstimateBlocks = 375;
// The floor region leaves out the peak's neighbourhood: 64 coefficients before, 128 after.
constexpr std::size_t kPeakLeadCoefficients = 64;
constexpr std::size_t kPeakTailCoefficients = 128;

std::size_t checkedAnalyzerChannels(std::size_t numCaptureChannels) {
    check(numCaptureChannels > 0, "filter analyzer without capture channels");
    return numCaptureChannels;
}

}  // namespace

FilterAnalyzer::FilterAnalyzer(const EchoCanceller3Config& config, std::size_t numCaptureChannels)
    : hHighpass_(checkedAnalyzerChannels(numCaptureChannels),
                 std::vector<float>(config.filter.refined.length_blocks * kBlockSize, 0.f)),
      filterAnalysisStates_(numCaptureChannels,
                            FilterAnalysisState{
                                .filterLengthBlocks = config.filter.refined_initial.length_blocks,
                                .activeRenderThreshold = config.render_levels.active_render_limit *
                                                         config.render_levels.active_render_limit * kBlockSize,
                                .gain = config.echo_path_strength.default_gain,
                            }),
      filterDelaysBlocks_(numCaptureChannels, 0),
      defaultGain_(config.echo_path_strength.default_gain),
      boundedErl_(config.echo_path_strength.bounded_erl) {}

// Leaves hHighpass_ alone, because the next sweep overwrites it region by region.
// consistentEstimate is recomputed from the zeroed counter before the next update reports it.
void FilterAnalyzer::reset() {
    blocksSinceReset_ = 0;
    region_ = Region{};
    for (FilterAnalysisState& state : filterAnalysisStates_) {
        state.peakIndex = 0;
        state.gain = defaultGain_;
        state.filterFloorLowLimit = 0;
        state.filterFloorHighLimit = 0;
        state.consistentEstimateCounter = 0;
        state.filterFloorAccum = 0.f;
        state.filterSecondaryPeak = 0.f;
        // No delay found here is negative, so the first significant peak after a reset takes the
        // restart branch and sets the reference.
        state.consistentDelayReference = -10;
        state.significantPeak = false;
    }
    std::fill(filterDelaysBlocks_.begin(), filterDelaysBlocks_.end(), 0);
}

void FilterAnalyzer::update(std::span<const std::vector<float>> impulseResponses, const RenderBuffer& renderBuffer,
                            bool& anyFilterConsistent, float& maxEchoPathGain) {
    check(!impulseResponses.empty() && impulseResponses.size() <= filterAnalysisStates_.size(),
          "one impulse response per capture channel");
    const std::size_t length = impulseResponses[0].size();
    check(length > 0, "empty impulse response");
    for (const auto& h : impulseResponses) check(h.size() == length, "impulse responses of different lengths");

    ++blocksSinceReset_;
    // Wraps after the last coefficient: at length 832 the regions run 0 to 63, 64 to 127 and so on
    // to 768 to 831, then start at 0 again. The comparison also covers a response that has become
    // shorter than the last region's end.
    region_.startSample = region_.endSample >= length - 1 ? 0 : region_.endSample + 1;
    region_.endSample = std::min(region_.startSample + kBlockSize - 1, length - 1);

    for (std::size_t ch = 0; ch < impulseResponses.size(); ++ch) preProcessFilter(impulseResponses[ch], ch);
    for (std::size_t ch = 0; ch < impulseResponses.size(); ++ch) analyzeRegion(ch, renderBuffer);

    anyFilterConsistent = false;
    maxEchoPathGain = filterAnalysisStates_[0].gain;
    minFilterDelayBlocks_ = filterDelaysBlocks_[0];
    for (std::size_t ch = 0; ch < impulseResponses.size(); ++ch) {
        anyFilterConsistent |= filterAnalysisStates_[ch].consistentEstimate;
        maxEchoPathGain = std::fmax(maxEchoPathGain, filterAnalysisStates_[ch].gain);
        minFilterDelayBlocks_ = std::min(minFilterDelayBlocks_, filterDelaysBlocks_[ch]);
    }
}

void FilterAnalyzer::preProcessFilter(const std::vector<float>& f, std::size_t channel) {
    // A three-tap high-pass that keeps low-frequency drift from posing as the direct path.
    constexpr float kH0 = 0.79297417f;
    constexpr float kH1 = -0.36072129f;
    constexpr float kH2 = -0.47047767f;
    std::vector<float>& h = hHighpass_[channel];
    h.resize(f.size(), 0.f);
    std::fill(h.begin() + static_cast<std::ptrdiff_t>(region_.startSample),
              h.begin() + static_cast<std::ptrdiff_t>(region_.endSample) + 1, 0.f);
    // Coefficients 0 and 1 lack the two predecessors the taps need and stay zero. Reading f rather
    // than h lets a region use the samples just before it.
    for (std::size_t k = std::max<std::size_t>(2, region_.startSample); k <= region_.endSample; ++k) {
        h[k] += kH0 * f[k];
        h[k] += kH1 * f[k - 1];
        h[k] += kH2 * f[k - 2];
    }
}

// Runs before detectConsistency, so consistentEstimate is still the previous update's. Once more
// than 1250 updates have passed since the reset and the delay is consistent, the gain follows the
// peak both ways; otherwise it can only rise, and a gain of zero stays zero.
void FilterAnalyzer::updateFilterGain(FilterAnalysisState& state, float peakMagnitude) const {
    if (blocksSinceReset_ > kGainTrackingBlocks && state.consistentEstimate) {
        state.gain = peakMagnitude;
    } else if (state.gain != 0.f) {
        state.gain = std::fmax(state.gain, peakMagnitude);
    }
    if (boundedErl_ && state.gain != 0.f) state.gain = std::fmax(state.gain, 0.01f);
}

void FilterAnalyzer::analyzeRegion(std::size_t channel, const RenderBuffer& renderBuffer) {
    FilterAnalysisState& state = filterAnalysisStates_[channel];
    const std::vector<float>& h = hHighpass_[channel];
    const std::size_t length = h.size();

    // The response may have shrunk since the last update, which would leave the old peak index
    // past its end.
    state.peakIndex = std::min(state.peakIndex, length - 1);
    for (std::size_t k = region_.startSample; k <= region_.endSample; ++k) {
        // The old peak competes with its present value, so one that has weakened gives way as the
        // sweep reaches a stronger coefficient. Ties keep the old index.
        if (h[k] * h[k] > h[state.peakIndex] * h[state.peakIndex]) state.peakIndex = k;
    }
    filterDelaysBlocks_[channel] = static_cast<int>(state.peakIndex / kBlockSize);
    updateFilterGain(state, std::abs(h[state.peakIndex]));
    state.filterLengthBlocks = length / kBlockSize;
    detectConsistency(state, channel, renderBuffer);
}

void FilterAnalyzer::detectConsistency(FilterAnalysisState& state, std::size_t channel,
                                       const RenderBuffer& renderBuffer) {
    const std::vector<float>& h = hHighpass_[channel];
    const std::size_t length = h.size();
    const std::size_t peak = state.peakIndex;

    // The floor limits are fixed for a whole sweep from the peak known at its start. With 832
    // coefficients and a peak at 200, the floor covers 0 to 135 and 328 to 831.
    if (region_.startSample == 0) {
        state.filterFloorAccum = 0.f;
        state.filterSecondaryPeak = 0.f;
        state.filterFloorLowLimit = peak < kPeakLeadCoefficients ? 0 : peak - kPeakLeadCoefficients;
        // A peak this close to the end leaves no tail region; then the whole response is floor.
        // Written so that responses shorter than the tail neither wrap around nor pass the end.
        state.filterFloorHighLimit = peak + kPeakTailCoefficients + 1 > length ? 0 : peak + kPeakTailCoefficients;
    }

    const auto addToFloor = [&](std::size_t k) {
        const float magnitude = std::abs(h[k]);
        state.filterFloorAccum += magnitude;
        state.filterSecondaryPeak = std::fmax(state.filterSecondaryPeak, magnitude);
    };
    const std::size_t lowEnd = std::min(region_.endSample + 1, state.filterFloorLowLimit);
    for (std::size_t k = region_.startSample; k < lowEnd; ++k) addToFloor(k);
    for (std::size_t k = std::max(state.filterFloorHighLimit, region_.startSample); k <= region_.endSample; ++k) {
        addToFloor(k);
    }

    if (region_.endSample == length - 1) {
        // The divisor is the number of coefficients added during the sweep, 136 + 832 - 328 = 640
        // in the example above. It cannot reach zero because the high limit lies below the length.
        const float floor = state.filterFloorAccum /
                            static_cast<float>(state.filterFloorLowLimit + length - state.filterFloorHighLimit);
        const float peakMagnitude = std::abs(h[peak]);
        state.significantPeak = peakMagnitude > 10.f * floor && peakMagnitude > 2.f * state.filterSecondaryPeak;
    }

    // significantPeak holds from the end of one sweep to the end of the next, so the delay is
    // checked in the updates between as well.
    if (state.significantPeak) {
        const Block& x = renderBuffer.getBlock(-filterDelaysBlocks_[channel]);
        bool activeRender = false;
        for (std::size_t ch = 0; ch < x.numChannels() && !activeRender; ++ch) {
            float energy = 0.f;
            for (float v : x.view(0, ch)) energy += v * v;
            activeRender = energy > state.activeRenderThreshold;
        }
        if (state.consistentDelayReference == filterDelaysBlocks_[channel]) {
            // Quiet render at an unchanged delay pauses the count, while a moved delay restarts it
            // from zero.
            if (activeRender) ++state.consistentEstimateCounter;
        } else {
            state.consistentEstimateCounter = 0;
            state.consistentDelayReference = filterDelaysBlocks_[channel];
        }
    }
    // Turns true at the 376th counted block.
    state.consistentEstimate = state.consistentEstimateCounter > kConsistentEstimateBlocks;
}

}  // namespace tevrin

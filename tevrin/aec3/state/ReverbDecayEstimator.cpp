/*
 * Estimates how fast the tail of the adaptive filter's impulse response decays per block. update()
 * walks the filter one block per call, gathering regression sums over log2 energies, and at the
 * end of a pass estimateDecay() turns them into a smoothed decay. Each pass also sets the window
 * of blocks that the next pass will regress over. Overlapping sections near the start of the pass
 * show how many blocks still belong to the early reverberation and must be left out.
 */
#include "tevrin/aec3/state/ReverbDecayEstimator.hpp"

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/erle/FastApproxLog2.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tevrin {
namespace {

// Regression numerators of a 384-point section for decays of 1.1 and 0.8 per block.
constexpr float kEarlyRisingLimit = 10137.791f;
constexpr float kEarlyFallingLimit = -23734.955f;
constexpr std::uint64_t kSectionsForEstimate = 9;

}  // namespace

// Adds one log2 energy to each of the up to six overlapping sections containing it. A section
// spans 384 coefficients, so positions are centred by 191.5: coefficient 10 of block 3 weighs 74 -
// 191.5 = -117.5 in section 2, and 64 more in section 1.
void EarlyReverbLengthEstimator::accumulate(float z, float smoothing) {
    const long long block = static_cast<long long>(blockCounter_);
    const long long first = std::max(block - 5, 0LL);
    const long long last = std::min(block, static_cast<long long>(numerators_.size()) - 1);
    if (last >= first) {
        float value =
            (static_cast<float>(coefficientsCounter_) - 191.5f) * z + static_cast<float>(block - last) * 64.f * z;
        const float step = 64.f * z;
        for (long long s = last; s >= first; --s) {
            numerators_[static_cast<std::size_t>(s)] += value;
            value += step;
        }
    }
    if (++coefficientsCounter_ == kBlockSize) {
        // Sections past the numerators would fall outside the arrays: they are not tracked.
        if (blockCounter_ >= 5 && blockCounter_ - 5 < numerators_.size()) {
            const std::size_t s = blockCounter_ - 5;
            numeratorsSmooth_[s] += smoothing * (numerators_[s] - numeratorsSmooth_[s]);
            // Section s is complete after block s + 5, so nine sections take 14 blocks.
            nSections_ = blockCounter_ - 4;
        }
        ++blockCounter_;
        coefficientsCounter_ = 0;
    }
}

int EarlyReverbLengthEstimator::estimate() const {
    if (nSections_ < kSectionsForEstimate) return 0;
    float minNumerator = std::numeric_limits<float>::infinity();
    // With exactly nine sections there is no tail to compare with: the minimum stays infinite and
    // the fixed limits alone decide.
    for (std::size_t s = kSectionsForEstimate; s < nSections_; ++s) {
        minNumerator = std::fmin(minNumerator, numeratorsSmooth_[s]);
    }
    const float threshold = 0.9f * minNumerator;
    int result = 0;
    // The last section that rises, or falls clearly faster than the tail, ends the early part: a
    // hit at k = 3 gives 4 blocks. Section 0 is not tested, so the result is 0 or at least 2.
    for (std::size_t k = 1; k <= 8 && k < numeratorsSmooth_.size(); ++k) {
        const float n = numeratorsSmooth_[k];
        if (n > kEarlyRisingLimit || (n < kEarlyFallingLimit && n < threshold)) result = static_cast<int>(k) + 1;
    }
    return result;
}

// Leaves numeratorsSmooth_ and nSections_ alone, so the smoothing runs on across passes.
void EarlyReverbLengthEstimator::reset() {
    coefficientsCounter_ = 0;
    std::fill(numerators_.begin(), numerators_.end(), 0.f);
    blockCounter_ = 0;
}

void ReverbDecayEstimator::LateReverbRegressor::reset(int n) {
    const float fn = static_cast<float>(n);
    nz = 0.f;
    // The sum of squared centred positions, n(n * n - 1) / 12. For n = 320 it is 2730640, with
    // positions starting at -159.5.
    nn = (fn * fn - 1.f) * fn * 0.083333336f;
    xPosition = n == 0 ? 0.f : -fn / 2.f + 0.5f;
    nPointsTotal = n;
    nPoints = 0;
}

// A negative default_len switches adaptation on, with its magnitude as the starting decay;
// otherwise the decay stays fixed.
ReverbDecayEstimator::ReverbDecayEstimator(const EchoCanceller3Config& config)
    : earlyReverbEstimator_(config.filter.refined.length_blocks > 9 ? config.filter.refined.length_blocks - 9 : 0),
      previousGains_(config.filter.refined.length_blocks, 0.f),
      filterLengthBlocks_(config.filter.refined.length_blocks),
      filterLengthCoefficients_(config.filter.refined.length_blocks * kBlockSize),
      decay_(std::abs(config.echo_path_strength.default_len)),
      mildDecay_(std::abs(config.echo_path_strength.nearend_len)),
      useAdaptiveEchoDecay_(config.echo_path_strength.default_len < 0.f) {}

void ReverbDecayEstimator::update(std::span<const float> h, std::optional<float> quality, int delayBlocks, bool usable,
                                  bool stationaryBlock) {
    // A stationary block pauses the pass, whereas an infeasible one below discards it.
    if (stationaryBlock) return;
    // The delay limit guarantees that the block three past the peak exists, which estimateDecay()
    // reads.
    const bool feasible = usable && delayBlocks >= 1 &&
                          static_cast<long long>(delayBlocks) + 3 < static_cast<long long>(filterLengthBlocks_) &&
                          h.size() == filterLengthCoefficients_;
    if (!feasible) {
        resetDecayEstimation();
        return;
    }
    if (!useAdaptiveEchoDecay_) return;
    // Keeps the best quality seen during the pass; until a positive one arrives nothing is
    // analysed.
    smoothingConstant_ = std::fmax(0.2f * quality.value_or(0.f), smoothingConstant_);
    if (smoothingConstant_ == 0.f) return;
    // With 13 blocks and a pass starting at block 5, eight calls analyse blocks 5 to 12 and the
    // ninth computes the decay.
    if (blockToAnalyze_ < filterLengthBlocks_) {
        analyzeBlock(h, blockToAnalyze_);
        ++blockToAnalyze_;
    } else {
        estimateDecay(h, delayBlocks);
    }
}

float ReverbDecayEstimator::blockEnergyAverage(std::span<const float> h, std::size_t block) const {
    float sum = 0.f;
    for (std::size_t n = 0; n < kBlockSize; ++n) {
        const float v = h[block * kBlockSize + n];
        sum += v * v;
    }
    return sum * (1.f / 64.f);
}

void ReverbDecayEstimator::analyzeBlock(std::span<const float> h, std::size_t block) {
    std::array<float, kBlockSize> h2;
    float sum = 0.f;
    for (std::size_t n = 0; n < kBlockSize; ++n) {
        const float v = h[block * kBlockSize + n];
        h2[n] = v * v;
        sum += h2[n];
    }
    const float gain = std::fmax(sum * (1.f / 64.f), 1e-32f);
    // A change of roughly 10% counts as adapting: from 1.0 to 0.9 does, as 1.0 > 0.99, while from
    // 1.0 to 0.95 does not.
    const bool adapting = previousGains_[block] > 1.1f * gain || previousGains_[block] < 0.9f * gain;
    previousGains_[block] = gain;
    // Latches at the first block that still adapts or has sunk to the tail level, so the candidate
    // size is the unbroken run of settled blocks.
    estimationRegionIdentified_ = estimationRegionIdentified_ || adapting || gain <= tailGain_;
    if (!estimationRegionIdentified_) ++estimationRegionCandidateSize_;

    if (block <= lateReverbEnd_) {
        for (float v : h2) {
            const float z = fastApproxLog2(v + 1e-10f);
            if (block >= lateReverbStart_) lateReverbDecayEstimator_.accumulate(z);
            earlyReverbEstimator_.accumulate(z, smoothingConstant_);
        }
    }
}

void ReverbDecayEstimator::estimateDecay(std::span<const float> h, int peakBlock) {
    const std::size_t peak = static_cast<std::size_t>(peakBlock);
    blockToAnalyze_ = std::min(peak + 3, filterLengthBlocks_);
    const float firstReverbGain = blockEnergyAverage(h, blockToAnalyze_);
    tailGain_ = blockEnergyAverage(h, filterLengthBlocks_ - 1);
    float peakValue = 0.f;
    for (std::size_t n = 0; n < kBlockSize; ++n) {
        const float v = h[peak * kBlockSize + n];
        peakValue = std::fmax(peakValue, v * v);
    }
    const bool sufficientReverbDecay = firstReverbGain > 4.f * tailGain_;
    const bool validFilter = firstReverbGain > 2.f * tailGain_ && peakValue < 100.f;

    const long long early = earlyReverbEstimator_.estimate();
    const long long late = static_cast<long long>(estimationRegionCandidateSize_) - early;
    if (late >= 5) {
        if (validFilter && lateReverbDecayEstimator_.estimateAvailable()) {
            // Turns a log2 slope per coefficient into an energy ratio per block: -0.01 gives 0.64.
            // The next line lets the target fall at most 3% below the current decay; the cap of
            // 0.95 comes later and overrides it.
            float d = std::exp2(64.f * lateReverbDecayEstimator_.estimate());
            d = std::fmax(d, 0.97f * decay_);
            d = std::fmin(d, 0.95f);
            d = std::fmax(d, 0.02f);
            decay_ += smoothingConstant_ * (d - decay_);
        }
        // Sizes the regression for the next pass to match its window: peak 2, a run of 8 and an
        // early part of 2 give late = 6, blocks 7 to 12 and 384 points.
        lateReverbDecayEstimator_.reset(static_cast<int>(late * 64));
        lateReverbStart_ = peak + 3 + static_cast<std::size_t>(early);
        lateReverbEnd_ = blockToAnalyze_ + estimationRegionCandidateSize_ - 1;
    } else {
        lateReverbDecayEstimator_.reset(0);
        lateReverbStart_ = 0;
        lateReverbEnd_ = 0;
    }
    // Starting a pass with the flag already set keeps its run at 0, so that pass ends by emptying
    // the window.
    estimationRegionIdentified_ = !(validFilter && sufficientReverbDecay);
    estimationRegionCandidateSize_ = 0;
    smoothingConstant_ = 0.f;
    earlyReverbEstimator_.reset();
}

// Abandons the pass but keeps decay_ and previousGains_, so the decay reached so far stays in
// force.
void ReverbDecayEstimator::resetDecayEstimation() {
    earlyReverbEstimator_.reset();
    lateReverbDecayEstimator_.reset(0);
    blockToAnalyze_ = 0;
    estimationRegionCandidateSize_ = 0;
    lateReverbStart_ = 0;
    lateReverbEnd_ = 0;
    estimationRegionIdentified_ = false;
    smoothingConstant_ = 0.f;
}

}  // namespace tevrin

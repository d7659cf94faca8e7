/*
 * Finds how far the capture signal lags the render signal with a bank of adaptive filters, each
 * covering its own overlapping range of lags. For a sub-block, update predicts the capture samples
 * from windows of the circular render buffer, corrects the taps by the prediction error and takes
 * the strongest tap of a filter as its lag. The reliable filter with the smallest error wins. Its
 * index is remembered, because an error curve for the pre-echo lag is gathered only for the
 * previous winner. Taps and curves carry over between calls until reset.
 */
#include "tevrin/aec3/delay/MatchedFilter.hpp"

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/simd/Float4.hpp"

#include <algorithm>

namespace tevrin {
namespace {

constexpr float kMaxAbsCaptureForUpdate = 32000.f;
constexpr int kPreEchoUpdatesBeforeLag = 50;
constexpr float kAccumulatedErrorSmoothing = 0.015f;
constexpr float kPreEchoErrorThreshold = 0.5f;
constexpr std::size_t kReliablePeakMinTap = 3;
constexpr std::size_t kReliablePeakTailTaps = 10;

using simd::Float4;

// Adds Σ h[k]·x[k] and Σ x[k]² over one linear run into four lanes, four taps at a time; the
// one to three remaining taps go to the tails.
void accumulateRun(const float* h, const float* x, std::size_t n, Float4& s, Float4& x2, float& sTail, float& x2Tail) {
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const Float4 xk = Float4::load(x + k);
        s = s + Float4::load(h + k) * xk;
        x2 = x2 + xk * xk;
    }
    for (; k < n; ++k) {
        sTail += h[k] * x[k];
        x2Tail += x[k] * x[k];
    }
}

// A stretch of the circular render buffer as two linear runs; the second has length zero when the
// stretch does not wrap.
struct Window {
    const float* first;
    std::size_t firstLength;
    const float* second;
    std::size_t secondLength;
};

// Needs start below the buffer size and length no greater than it, so one wrap is enough. With a
// buffer of 2000, start 1800 and length 512, the runs are 200 and 312 samples.
Window renderWindow(const std::vector<float>& buffer, std::size_t start, std::size_t length) {
    const std::size_t firstLength = std::min(length, buffer.size() - start);
    return {buffer.data() + start, firstLength, buffer.data(), length - firstLength};
}

void adapt(std::vector<float>& h, const Window& w, float alpha) {
    for (std::size_t k = 0; k < w.firstLength; ++k) h[k] += alpha * w.first[k];
    float* tail = h.data() + w.firstLength;
    for (std::size_t k = 0; k < w.secondLength; ++k) tail[k] += alpha * w.second[k];
}

}  // namespace

MatchedFilter::MatchedFilter(SimdBackend backend, std::size_t subBlockSize, std::size_t windowSizeSubBlocks,
                             std::size_t numMatchedFilters, std::size_t alignmentShiftSubBlocks, bool detectPreEcho,
                             float excitationLimit, float smoothingFast, float smoothingSlow,
                             float matchingFilterThreshold)
    : backend_(backend),
      subBlockSize_(subBlockSize),
      filterLength_(windowSizeSubBlocks * subBlockSize),
      filterIntraLagShift_(alignmentShiftSubBlocks * subBlockSize),
      detectPreEcho_(detectPreEcho),
      excitationLimit_(excitationLimit),
      smoothingFast_(smoothingFast),
      smoothingSlow_(smoothingSlow),
      matchingFilterThreshold_(matchingFilterThreshold),
      filters_(numMatchedFilters, std::vector<float>(filterLength_, 0.f)),
      instantaneousAccumulatedError_(filterLength_ / 4, 0.f),
      scratch_(filterLength_, 0.f) {
    check(filterLength_ % 4 == 0, "matched filter length must be a multiple of four");
    // The curves hold one value per four taps, as a share of the capture energy; 1 means that
    // nothing is explained yet. Without pre-echo detection the outer vector stays empty, so it
    // must not be indexed.
    if (detectPreEcho_) accumulatedError_.assign(numMatchedFilters, std::vector<float>(filterLength_ / 4, 1.f));
}

// A partial reset clears the taps and the current result but keeps the error curves and their
// update count, so pre-echo detection need not warm up again. The index of the last winner
// survives both kinds.
void MatchedFilter::reset(bool full) {
    for (auto& h : filters_) std::fill(h.begin(), h.end(), 0.f);
    winnerLag_.reset();
    reportedLagEstimate_.reset();
    if (full) {
        for (auto& errors : accumulatedError_) std::fill(errors.begin(), errors.end(), 1.f);
        numberPreEchoUpdates_ = 0;
    }
}

void MatchedFilter::update(const DownsampledRenderBuffer& render, std::span<const float> capture,
                           bool reliableDelayFound) {
    check(capture.size() == subBlockSize_ && render.size >= filterLength_,
          "matched filter: sub-block or render buffer of the wrong size");
    float errorSumAnchor = 0.f;
    for (float y : capture) errorSumAnchor += y * y;

    const float mu = reliableDelayFound ? smoothingSlow_ : smoothingFast_;
    // The limit is an amplitude per sample, while x2 below is a sum of squares over the whole
    // window, hence the square and the factor of the length.
    const float threshold = excitationLimit_ * excitationLimit_ * static_cast<float>(filterLength_);
    winnerLag_.reset();
    reportedLagEstimate_.reset();

    // A winner must beat the error of predicting nothing. A silent capture sub-block has an anchor
    // of 0, which no error sum can go below, so it yields no lag.
    float winnerError = errorSumAnchor;
    int winnerIndex = -1;
    std::optional<std::size_t> previousLag;
    const std::size_t size = render.size;

    for (std::size_t n = 0; n < filters_.size(); ++n) {
        std::vector<float>& h = filters_[n];
        const std::size_t shift = n * filterIntraLagShift_;
        // The curve has to be collected while the filter runs, before this block's winner is
        // known, so the last winner is tracked as the likely one.
        const bool trackPreEcho = detectPreEcho_ && static_cast<int>(n) == lastDetectedBestLagFilter_;
        if (trackPreEcho) std::fill(instantaneousAccumulatedError_.begin(), instantaneousAccumulatedError_.end(), 0.f);

        // Higher buffer indices hold older render samples. The first capture sample is the oldest
        // of its sub-block, so its window starts subBlockSize_ - 1 further on, and start steps
        // back by one for each newer sample. Tap k therefore stands for a lag of k plus the
        // filter's shift.
        std::size_t start = (render.read + shift + subBlockSize_ - 1) % size;
        float errorSum = 0.f;
        bool updated = false;
        for (const float y : capture) {
            const Window w = renderWindow(render.buffer, start, filterLength_);
            float prediction = 0.f;
            float x2 = 0.f;
            if (trackPreEcho) {
                // The error after every group of four taps tells how much of the echo the filter
                // explains before that tap: the basis of the pre-echo lag.
                std::copy_n(w.first, w.firstLength, scratch_.begin());
                // Joining the two runs keeps the groups of four taps whole where the window wraps.
                std::copy_n(w.second, w.secondLength, scratch_.begin() + static_cast<std::ptrdiff_t>(w.firstLength));
                const float* x = scratch_.data();
                if (backend_ == SimdBackend::Neon) {
                    Float4 s = Float4::zero();
                    Float4 xx = Float4::zero();
                    for (std::size_t g = 0; g < filterLength_ / 4; ++g) {
                        const Float4 xg = Float4::load(x + 4 * g);
                        s = s + Float4::load(h.data() + 4 * g) * xg;
                        xx = xx + xg * xg;
                        const float e = y - simd::horizontalSum(s);
                        instantaneousAccumulatedError_[g] += e * e;
                    }
                    prediction = simd::horizontalSum(s);
                    x2 = simd::horizontalSum(xx);
                } else {
                    for (std::size_t k = 0; k < filterLength_; ++k) {
                        prediction += h[k] * x[k];
                        x2 += x[k] * x[k];
                        if (k % 4 == 3) {
                            const float e = y - prediction;
                            instantaneousAccumulatedError_[k / 4] += e * e;
                        }
                    }
                }
            } else if (backend_ == SimdBackend::Neon) {
                Float4 s = Float4::zero();
                Float4 xx = Float4::zero();
                float sTail = 0.f;
                float x2Tail = 0.f;
                accumulateRun(h.data(), w.first, w.firstLength, s, xx, sTail, x2Tail);
                accumulateRun(h.data() + w.firstLength, w.second, w.secondLength, s, xx, sTail, x2Tail);
                prediction = simd::horizontalSum(s) + sTail;
                x2 = simd::horizontalSum(xx) + x2Tail;
            } else {
                for (std::size_t k = 0; k < w.firstLength; ++k) {
                    prediction += h[k] * w.first[k];
                    x2 += w.first[k] * w.first[k];
                }
                const float* hTail = h.data() + w.firstLength;
                for (std::size_t k = 0; k < w.secondLength; ++k) {
                    prediction += hTail[k] * w.second[k];
                    x2 += w.second[k] * w.second[k];
                }
            }

            const float e = y - prediction;
            errorSum += e * e;
            // Saturated capture samples and too weak render would teach the filter a wrong path.
            if (y > -kMaxAbsCaptureForUpdate && y < kMaxAbsCaptureForUpdate && x2 > threshold) {
                // Dividing by the window energy makes the step independent of render level: with
                // mu = 0.7, the same window would afterwards leave 0.3 · e. The threshold test
                // above also keeps x2 from being zero here.
                adapt(h, w, mu * e / x2);
                updated = true;
            }
            start = start == 0 ? size - 1 : start - 1;
        }

        std::size_t peak = 0;
        // Squares are compared so that an echo with inverted polarity counts too; on a tie the
        // earlier tap stays.
        float peakValue = h[0] * h[0];
        for (std::size_t k = 1; k < filterLength_; ++k) {
            const float value = h[k] * h[k];
            if (value > peakValue) {
                peakValue = value;
                peak = k;
            }
        }
        const std::size_t lag = peak + shift;
        // Peaks at the edges are rejected: with 512 taps, only 3 to 501 pass. The remaining error
        // must also be below the set share of the capture energy.
        const bool reliable = peak >= kReliablePeakMinTap && peak + kReliablePeakTailTaps < filterLength_ &&
                              errorSum < matchingFilterThreshold_ * errorSumAnchor;
        if (updated && reliable && errorSum < winnerError) {
            winnerError = errorSum;
            // Neighbouring filters overlap; the earlier one keeps a lag both of them see.
            winnerIndex = previousLag == lag ? static_cast<int>(n) - 1 : static_cast<int>(n);
            winnerLag_ = lag;
        }
        previousLag = lag;
    }

    // Both results were emptied at the start, so no lag is reported, and the remembered winner
    // stays for the next block.
    if (winnerIndex < 0) return;
    reportedLagEstimate_ = LagEstimate{*winnerLag_, *winnerLag_};
    // Only when the same filter wins again does the curve gathered in this call belong to it.
    if (detectPreEcho_ && winnerIndex == lastDetectedBestLagFilter_) {
        if (errorSumAnchor > 1.f) {
            for (std::size_t g = 0; g < instantaneousAccumulatedError_.size(); ++g) {
                float& a = accumulatedError_[static_cast<std::size_t>(winnerIndex)][g];
                const float v = instantaneousAccumulatedError_[g] / errorSumAnchor;
                // The curve drops at once but rises slowly: from 1, a value of 0.4 gives 0.4, and
                // a following 0.8 only lifts it to 0.4 + 0.015 · 0.4 = 0.406.
                a = a > v ? v : a + kAccumulatedErrorSmoothing * (v - a);
            }
            ++numberPreEchoUpdates_;
        }
        // The count is shared by all filters, and until it reaches 50 the pre-echo lag equals the
        // main lag.
        if (numberPreEchoUpdates_ >= kPreEchoUpdatesBeforeLag) {
            computePreEchoLag(static_cast<std::size_t>(winnerIndex), *winnerLag_);
        }
    }
    lastDetectedBestLagFilter_ = winnerIndex;
}

// Requires reportedLagEstimate_ to be set. For filter 1 with shift 384 and lag 484, local starts
// at 100 and the walk at group 24. If groups 24 down to 20 are at or below 0.5 and group 19 is
// above, local ends at 4 · 21 - 1 = 83 and the pre-echo lag is 467. If group 24 is already above,
// the lag stays 484.
void MatchedFilter::computePreEchoLag(std::size_t winnerIndex, std::size_t winnerLag) {
    const std::size_t offset = winnerIndex * filterIntraLagShift_;
    std::size_t local = winnerLag - offset;
    const std::vector<float>& errors = accumulatedError_[winnerIndex];
    // Walk back from the main peak while the filter still explains most of the echo energy.
    for (std::size_t k = std::min(local / 4, filterLength_ / 4); k-- > 0;) {
        if (errors[k] > kPreEchoErrorThreshold) break;
        local = 4 * (k + 1) - 1;
    }
    reportedLagEstimate_->pre_echo_lag = local + offset;
}

}  // namespace tevrin

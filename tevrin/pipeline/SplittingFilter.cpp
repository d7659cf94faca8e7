/*
 * Splits full-band frames into two or three 160-sample bands per channel and rebuilds them,
 * holding filter memory between frames. The two-band path sends odd and even samples through
 * separate all-pass chains and takes half-sums and half-differences; synthesis undoes that and
 * swaps the chains. The three-band path hands each channel to its own filter bank. A channel's
 * frames must arrive in time order, since each starts from the memory its predecessor left.
 */
#include "tevrin/pipeline/SplittingFilter.hpp"

#include "tevrin/base/Check.hpp"
#include "tevrin/common_audio/FlushSubnormal.hpp"

#include <algorithm>
#include <span>

namespace tevrin {
namespace {

constexpr std::size_t kBand = 160;
// Each section has its pole at -a, so magnitudes below 1 keep the recursion stable.
constexpr std::array<float, 3> kCoefficientsA{0.097930908203125f, 0.564300537109375f, 0.8737335205078125f};
constexpr std::array<float, 3> kCoefficientsB{0.3255157470703125f, 0.748626708984375f, 0.961456298828125f};

// y[n] = x[n−1] + a·(x[n] − y[n−1]), three sections in place, each with its own
// (previous input, previous output) pair.
void allPassChain(const std::array<float, 3>& coefficients, TwoBandsStates::Chain& state, std::array<float, kBand>& x) {
    for (std::size_t section = 0; section < 3; ++section) {
        const float a = coefficients[section];
        // Section s owns entries 2s and 2s + 1, so section 1 resumes from entries 2 and 3 and
        // filters what section 0 left in x.
        float xPrev = state[2 * section];
        float yPrev = state[2 * section + 1];
        for (float& v : x) {
            const float input = v;
            const float output = xPrev + a * (input - yPrev);
            xPrev = input;
            yPrev = output;
            v = output;
        }
        state[2 * section] = xPrev;
        state[2 * section + 1] = yPrev;
    }
}

// Silence after loud input would otherwise leave the memories cycling in the subnormal range for
// good. Both analysis chains feed every band, so a direction's chains are zeroed together or not
// at all.
void flushWhenSubnormal(TwoBandsStates::Chain& a, TwoBandsStates::Chain& b) {
    const auto tiny = [](const TwoBandsStates::Chain& chain) {
        return std::all_of(chain.begin(), chain.end(), belowFlushLevel);
    };
    if (tiny(a) && tiny(b)) {
        a.fill(0.0f);
        b.fill(0.0f);
    }
}

float clampS16(float v) { return std::clamp(v, -32768.0f, 32767.0f); }

void twoBandAnalysis(std::span<const float> in, TwoBandsStates& st, std::span<float> low, std::span<float> high) {
    check(in.size() == 2 * kBand, "two-band analysis needs 320 samples");
    std::array<float, kBand> even{};
    std::array<float, kBand> odd{};
    for (std::size_t k = 0; k < kBand; ++k) {
        even[k] = in[2 * k];
        odd[k] = in[2 * k + 1];
    }
    allPassChain(kCoefficientsA, st.analysisA, odd);
    allPassChain(kCoefficientsB, st.analysisB, even);
    flushWhenSubnormal(st.analysisA, st.analysisB);
    for (std::size_t k = 0; k < kBand; ++k) {
        // The all-pass sections pass a constant with gain 1, so a steady input of 100 settles to
        // low = 100 and high = 0.
        low[k] = (odd[k] + even[k]) * 0.5f;
        high[k] = (odd[k] - even[k]) * 0.5f;
    }
}

void twoBandSynthesis(std::span<const float> low, std::span<const float> high, TwoBandsStates& st,
                      std::span<float> out) {
    check(out.size() == 2 * kBand, "two-band synthesis needs 320 samples");
    std::array<float, kBand> sum{};
    std::array<float, kBand> difference{};
    for (std::size_t k = 0; k < kBand; ++k) {
        // Sum and difference recover the two analysis branches: odd 6 and even 2 gave low 4 and
        // high 2, which return 6 and 2. Each branch then runs through the chain it missed, so both
        // end up with the same overall phase response; repeating the same chain would leave them
        // misaligned.
        sum[k] = low[k] + high[k];
        difference[k] = low[k] - high[k];
    }
    allPassChain(kCoefficientsB, st.synthesisB, sum);
    allPassChain(kCoefficientsA, st.synthesisA, difference);
    flushWhenSubnormal(st.synthesisB, st.synthesisA);
    for (std::size_t k = 0; k < kBand; ++k) {
        out[2 * k] = clampS16(difference[k]);
        out[2 * k + 1] = clampS16(sum[k]);
    }
}

}  // namespace

SplittingFilter::SplittingFilter(std::size_t numChannels, std::size_t numBands)
    : numChannels_(numChannels), numBands_(numBands) {
    check(numBands == 2 || numBands == 3, "num_bands must be 2 or 3");
    // Just one of the two vectors is filled. The branches on numBands_ in analysis and synthesis
    // must match this choice, or they would index an empty vector.
    if (numBands == 2) {
        twoBands_.resize(numChannels);
    } else {
        threeBands_.resize(numChannels);
    }
}

void SplittingFilter::analysis(const ChannelBuffer& data, ChannelBuffer& bands) {
    check(bands.numBands() == numBands_ && bands.numFramesPerBand() == kBand, "split buffer layout mismatch");
    for (std::size_t c = 0; c < numChannels_; ++c) {
        if (numBands_ == 2) {
            twoBandAnalysis(data.channel(c), twoBands_[c], bands.band(c, 0), bands.band(c, 1));
        } else {
            threeBands_[c].analysis(data.channel(c), {bands.band(c, 0), bands.band(c, 1), bands.band(c, 2)});
        }
    }
}

void SplittingFilter::synthesis(const ChannelBuffer& bands, ChannelBuffer& data) {
    check(bands.numBands() == numBands_ && bands.numFramesPerBand() == kBand, "split buffer layout mismatch");
    // With two states and a mono data buffer, just channel 0 is joined; channel 1 keeps its
    // synthesis memory as it was.
    const std::size_t channels = std::min(numChannels_, data.numChannels());
    for (std::size_t c = 0; c < channels; ++c) {
        if (numBands_ == 2) {
            twoBandSynthesis(bands.band(c, 0), bands.band(c, 1), twoBands_[c], data.channel(c));
        } else {
            threeBands_[c].synthesis({bands.band(c, 0), bands.band(c, 1), bands.band(c, 2)}, data.channel(c));
        }
    }
}

}  // namespace tevrin

/*
 * Splits a 48 kHz frame into three bands and joins them with ten stored four-tap filters that run
 * at a third of the full rate. Analysis picks one of three sample phases, filters it and adds the
 * result to each band with that filter's modulation weight. Synthesis mixes the bands first,
 * filters the mix once and adds it to one output phase. The two directions keep separate memories,
 * indexed by stored filter, so frames must come in order.
 */
#include "tevrin/pipeline/ThreeBandFilterBank.hpp"

#include "tevrin/base/Check.hpp"

#include <algorithm>

namespace tevrin {
namespace {

constexpr std::size_t kSubSampling = 3;
constexpr std::size_t kStride = 4;
constexpr std::size_t kTaps = 4;
constexpr std::size_t kSlots = kSubSampling * kStride;
constexpr std::size_t kBandN = ThreeBandFilterBank::kSplitBandSize;
constexpr std::size_t kMem = ThreeBandFilterBank::kMemorySize;
constexpr float kUpSamplingGain = 3.0f;

constexpr float kFilters[ThreeBandFilterBank::kNumNonZeroFilters][kTaps] = {
    {-0.00047749f, -0.00496888f, 0.16547118f, 0.00425496f}, {-0.00173287f, -0.01585778f, 0.14989004f, 0.00994113f},
    {-0.00304815f, -0.02536082f, 0.12154542f, 0.01157993f}, {-0.00346946f, -0.02587886f, 0.04760441f, 0.00607594f},
    {-0.00154717f, -0.01136076f, 0.01387458f, 0.00186353f}, {0.00186353f, 0.01387458f, -0.01136076f, -0.00154717f},
    {0.00607594f, 0.04760441f, -0.02587886f, -0.00346946f}, {0.00983212f, 0.08543175f, -0.02982767f, -0.00383509f},
    {0.00994113f, 0.14989004f, -0.01585778f, -0.00173287f}, {0.00425496f, 0.16547118f, -0.00496888f, -0.00047749f},
};

constexpr float kS = 1.7320508f;
constexpr float kModulation[ThreeBandFilterBank::kNumNonZeroFilters][ThreeBandFilterBank::kNumBands] = {
    {2.0f, 2.0f, 2.0f},    {kS, 0.0f, -kS}, {1.0f, -2.0f, 1.0f},  {-1.0f, 2.0f, -1.0f}, {-kS, 0.0f, kS},
    {-2.0f, -2.0f, -2.0f}, {-kS, 0.0f, kS}, {-1.0f, 2.0f, -1.0f}, {1.0f, -2.0f, 1.0f},  {kS, 0.0f, -kS},
};

// Slots 3 and 9 hold zero filters; the others map onto the ten stored ones.
constexpr bool isZeroSlot(std::size_t m) { return m == 3 || m == 9; }
// Closes the gaps left by the zero slots: slot 2 stays 2, slot 4 becomes 3 and slot 10 becomes 8.
constexpr std::size_t filterOfSlot(std::size_t m) { return m < 3 ? m : (m < 9 ? m - 1 : m - 2); }

// y[k] = Σ_j h[j]·x[k − shift − 4j]; negative indices read the previous frame's last 15 inputs.
void filterCore(const float (&h)[kTaps], const float* x, std::size_t shift, std::array<float, kMem>& memory, float* y) {
    for (std::size_t k = 0; k < kBandN; ++k) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < kTaps; ++j) {
            const std::size_t back = shift + kStride * j;
            // The longest reach is 3 + 4 * 3 = 15, hence the memory size. At k = 2 with shift 1
            // and j = 1, back is 5 and memory[12] is read, the third-last input of the previous
            // frame.
            const float v = k >= back ? x[k - back] : memory[kMem + k - back];
            sum += h[j] * v;
        }
        y[k] = sum;
    }
    // Must follow the loop, which still reads the old tail.
    std::copy(x + kBandN - kMem, x + kBandN, memory.begin());
}

}  // namespace

void ThreeBandFilterBank::analysis(std::span<const float> in, std::array<std::span<float>, kNumBands> out) {
    check(in.size() == kFullBandSize, "three-band analysis needs 480 samples");
    for (const auto& band : out) {
        check(band.size() == kSplitBandSize, "three-band analysis needs bands of 160 samples");
        // Results are accumulated below, so the bands start at zero. This happens before `in` is
        // read, so the two must not overlap.
        std::fill(band.begin(), band.end(), 0.0f);
    }
    std::array<float, kBandN> z{};
    std::array<float, kBandN> y{};
    for (std::size_t d = 0; d < kSubSampling; ++d) {
        for (std::size_t k = 0; k < kBandN; ++k) z[k] = in[kSubSampling * k + kSubSampling - 1 - d];
        for (std::size_t s = 0; s < kStride; ++s) {
            // Slot m covers the full-rate delays m, m + 12, m + 24 and m + 36; d = 1 and s = 2
            // give slot 7.
            const std::size_t m = d + kSubSampling * s;
            if (isZeroSlot(m)) continue;
            const std::size_t f = filterOfSlot(m);
            filterCore(kFilters[f], z.data(), s, analysisMemory_[f], y.data());
            for (std::size_t b = 0; b < kNumBands; ++b) {
                const float mod = kModulation[f][b];
                for (std::size_t n = 0; n < kBandN; ++n) out[b][n] += mod * y[n];
            }
        }
    }
}

void ThreeBandFilterBank::synthesis(std::array<std::span<const float>, kNumBands> in, std::span<float> out) {
    check(out.size() == kFullBandSize, "three-band synthesis needs 480 samples");
    for (const auto& band : in) check(band.size() == kSplitBandSize, "three-band synthesis needs bands of 160 samples");
    std::fill(out.begin(), out.end(), 0.0f);
    std::array<float, kBandN> w{};
    std::array<float, kBandN> y{};
    for (std::size_t d = 0; d < kSubSampling; ++d) {
        for (std::size_t s = 0; s < kStride; ++s) {
            const std::size_t m = d + kSubSampling * s;
            if (isZeroSlot(m)) continue;
            const std::size_t f = filterOfSlot(m);
            for (std::size_t n = 0; n < kBandN; ++n) {
                // Mixing the bands before filtering needs one filter run per slot instead of
                // three.
                float sum = 0.0f;
                for (std::size_t b = 0; b < kNumBands; ++b) sum += kModulation[f][b] * in[b][n];
                w[n] = sum;
            }
            filterCore(kFilters[f], w.data(), s, synthesisMemory_[f], y.data());
            // Phase d fills every third sample, 1, 4, 7 and so on for d = 1; the gain of 3 makes
            // up for the two phases a slot leaves untouched.
            for (std::size_t k = 0; k < kBandN; ++k) out[kSubSampling * k + d] += kUpSamplingGain * y[k];
        }
    }
}

}  // namespace tevrin

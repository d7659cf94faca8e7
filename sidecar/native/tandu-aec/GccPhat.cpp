#include "sidecar/native/tandu-aec/tandu_aec.h"
#include "tevrin/fft/Fft4g.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// Longest accepted signal: far beyond any correlation window the host uses, and small enough
// that a bad length cannot make the call allocate without bound.
constexpr std::size_t kMaxLength = std::size_t{1} << 20;

// Bins whose cross-spectrum magnitude is at or below this carry no phase and stay 0.
constexpr float kMagnitudeFloor = 1e-12f;

float signOf(float v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }

std::vector<float> finiteCopy(const float* x, std::size_t n) {
    std::vector<float> out(x, x + n);
    for (float& v : out) {
        if (!std::isfinite(v)) v = 0.0f;
    }
    return out;
}

int32_t gccPhat(const float* a, const float* b, std::size_t n, std::size_t max_lag, float* peak_out, int32_t* lag_out) {
    const tevrin::Fft4g fft(n);
    std::vector<float> spectrumA = finiteCopy(a, n);
    std::vector<float> spectrumB = finiteCopy(b, n);
    fft.rdft(spectrumA);
    fft.rdft(spectrumB);

    // Cross spectrum A·conj(B) in the packed layout, whitened to unit magnitude per bin.
    std::vector<float> r(n, 0.0f);
    r[0] = signOf(spectrumA[0] * spectrumB[0]);
    r[1] = signOf(spectrumA[1] * spectrumB[1]);
    for (std::size_t k = 1; k < n / 2; ++k) {
        const float ar = spectrumA[2 * k];
        const float ai = spectrumA[2 * k + 1];
        const float br = spectrumB[2 * k];
        const float bi = spectrumB[2 * k + 1];
        const float re = ar * br + ai * bi;
        const float im = ai * br - ar * bi;
        const float m = std::sqrt(re * re + im * im);
        if (m > kMagnitudeFloor) {
            r[2 * k] = re / m;
            r[2 * k + 1] = im / m;
        }
    }
    fft.irdft(r);

    // r[i] holds n/2 times the correlation at lag i (i ≤ n/2) or i − n (above).
    const std::size_t half = n / 2;
    const std::size_t limit = std::min(max_lag, half);
    const float scale = 2.0f / static_cast<float>(n);
    float peak = 0.0f;
    int32_t lag = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t magnitude = i <= half ? i : n - i;
        if (magnitude > limit) continue;
        const float v = std::abs(scale * r[i]);
        if (v > peak) {
            peak = v;
            lag = i <= half ? static_cast<int32_t>(i) : -static_cast<int32_t>(n - i);
        }
    }
    *peak_out = peak;
    *lag_out = lag;
    return 0;
}

}  // namespace

extern "C" int32_t tandu_gcc_phat(const float* a, const float* b, size_t n, size_t max_lag, float* peak_out,
                                  int32_t* lag_out) {
    if (a == nullptr || b == nullptr || peak_out == nullptr || lag_out == nullptr) return -1;
    if (n < 2 || (n & (n - 1)) != 0 || n > kMaxLength) return -2;
    try {
        return gccPhat(a, b, n, max_lag, peak_out, lag_out);
    } catch (...) {
        // Only exhausted memory can get here; no exception may cross the C boundary.
        std::abort();
    }
}

/*
 * Carries out vector arithmetic, reductions and two matrix operations as scalar loops with no
 * state between calls. The element-wise loops read index i before writing it, so an output may be
 * exactly one of its inputs, but a shifted overlap can feed results back in. The reductions keep
 * one running value from the first element on; rmsqv builds on svesq and inherits its rounding and
 * overflow.
 */
#include "platform/accel/VDSP.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::vdsp {

void vclr(float* c, std::size_t n) { std::fill_n(c, n, 0.0f); }

void vadd(const float* a, const float* b, float* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c[i] = a[i] + b[i];
}

void vmul(const float* a, const float* b, float* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c[i] = a[i] * b[i];
}

void vsmul(const float* a, float b, float* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c[i] = a[i] * b;
}

// Dividing each element rounds once; multiplying by 1 / b would round twice and could change the
// last bit.
void vsdiv(const float* a, float b, float* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c[i] = a[i] / b;
}

void vsma(const float* a, float b, const float* c, float* d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) d[i] = a[i] * b + c[i];
}

void vmma(const float* a, const float* b, const float* c, const float* d, float* e, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float left = a[i] * b[i];
        const float right = c[i] * d[i];
        e[i] = left + right;
    }
}

void vsmsa(const float* a, float b, float c, float* d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float scaled = a[i] * b;
        d[i] = scaled + c;
    }
}

void vclip(const float* a, float low, float high, float* d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float v = a[i];
        // low is tested first, which decides crossed bounds: with low 2 and high 1, 0 gives 2 and
        // 3 gives 1.
        d[i] = v < low ? low : v > high ? high : v;
    }
}

void vsq(const float* a, float* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c[i] = a[i] * a[i];
}

float dotpr(const float* a, const float* b, std::size_t n) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

float svesq(const float* a, std::size_t n) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * a[i];
    return sum;
}

float sve(const float* a, std::size_t n) {
    float sum = 0.0f;
    // The order shows in the result: 1e8, 1, −1e8 sums to 0, since the 1 is lost beside 1e8 in
    // single precision.
    for (std::size_t i = 0; i < n; ++i) sum += a[i];
    return sum;
}

float maxmgv(const float* a, std::size_t n) {
    float peak = 0.0f;
    // NaN is skipped: std::max keeps its first argument when the comparison with the second is
    // false.
    for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(a[i]));
    return peak;
}

MaxWithIndex maxvi(const float* a, std::size_t n) {
    MaxWithIndex best{-std::numeric_limits<float>::infinity(), 0};
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] > best.value) best = {a[i], i};
    }
    return best;
}

float rmsqv(const float* a, std::size_t n) {
    // Without this, 0 / 0 would give NaN.
    if (n == 0) return 0.0f;
    return std::sqrt(svesq(a, n) / static_cast<float>(n));
}

void mmul(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t p) {
    // Row by row, accumulating over p in order; the inner loop runs along a row of B so that it
    // vectorises without changing any element's order of summation.
    for (std::size_t i = 0; i < m; ++i) {
        float* row = c + i * n;
        // The row is cleared before A and B are read for it, so C must not overlap either; p = 0
        // leaves zeros.
        std::fill_n(row, n, 0.0f);
        for (std::size_t k = 0; k < p; ++k) {
            const float aik = a[i * p + k];
            const float* bk = b + k * n;
            for (std::size_t j = 0; j < n; ++j) row[j] += aik * bk[j];
        }
    }
}

void mtrans(const float* a, float* c, std::size_t m, std::size_t n) {
    // In tiles, so that both the rows read and the rows written stay in cache for large matrices.
    constexpr std::size_t tile = 32;
    for (std::size_t i0 = 0; i0 < m; i0 += tile) {
        // The last tile is cut short: m = 70 gives rows 0–31, 32–63 and 64–69.
        const std::size_t i1 = std::min(m, i0 + tile);
        for (std::size_t j0 = 0; j0 < n; j0 += tile) {
            const std::size_t j1 = std::min(n, j0 + tile);
            for (std::size_t i = i0; i < i1; ++i)
                for (std::size_t j = j0; j < j1; ++j) c[i * n + j] = a[j * m + i];
        }
    }
}

}  // namespace platform::vdsp

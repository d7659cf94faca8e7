#pragma once

// The building blocks shared by Fft4g and the fixed 128-point transform: a real transform of n
// points as a complex transform of n/2 points (bit reversal, radix-4 stages with twiddles in
// bit-reversed order, a radix-4 or radix-2 last stage) followed by a real split step. Packed
// layout: a[0] = R(0), a[1] = R(n/2), a[2k], a[2k+1] = R(k), I(k) with I(k) = Σ x(j)·sin(2πjk/n).

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace tevrin::ooura {

struct Complex {
    float re;
    float im;
};

inline Complex operator*(Complex w, Complex x) { return {w.re * x.re - w.im * x.im, w.re * x.im + w.im * x.re}; }

// Swaps the complex pairs at the float offsets listed two by two.
inline void bitReverse(float* a, std::span<const std::uint32_t> swaps) {
    for (std::size_t s = 0; s < swaps.size(); s += 2) {
        const std::uint32_t i = swaps[s];
        const std::uint32_t j = swaps[s + 1];
        std::swap(a[i], a[j]);
        std::swap(a[i + 1], a[j + 1]);
    }
}

// One radix-4 butterfly over the complex values at j, j + l, j + 2l, j + 3l (float offsets),
// with the twiddles of its outputs 1, 2 and 3.
inline void butterfly(float* a, std::size_t j, std::size_t l, Complex w1, Complex w2, Complex w3) {
    const std::size_t j1 = j + l;
    const std::size_t j2 = j1 + l;
    const std::size_t j3 = j2 + l;
    const Complex x0{a[j] + a[j1], a[j + 1] + a[j1 + 1]};
    const Complex x1{a[j] - a[j1], a[j + 1] - a[j1 + 1]};
    const Complex x2{a[j2] + a[j3], a[j2 + 1] + a[j3 + 1]};
    const Complex x3{a[j2] - a[j3], a[j2 + 1] - a[j3 + 1]};
    a[j] = x0.re + x2.re;
    a[j + 1] = x0.im + x2.im;
    const Complex y2 = w2 * Complex{x0.re - x2.re, x0.im - x2.im};
    const Complex y1 = w1 * Complex{x1.re - x3.im, x1.im + x3.re};
    const Complex y3 = w3 * Complex{x1.re + x3.im, x1.im - x3.re};
    a[j2] = y2.re;
    a[j2 + 1] = y2.im;
    a[j1] = y1.re;
    a[j1 + 1] = y1.im;
    a[j3] = y3.re;
    a[j3 + 1] = y3.im;
}

// A radix-4 stage over groups of 4l floats. Group 0 needs no twiddle and group 1 only
// e^(iπ/4) = (w[2], w[2]); later groups come in pairs that share their second twiddle.
inline void radix4Stage(float* a, std::size_t n, std::size_t l, const float* w) {
    const std::size_t m = 4 * l;
    for (std::size_t j = 0; j < l; j += 2) {
        const std::size_t j1 = j + l;
        const std::size_t j2 = j1 + l;
        const std::size_t j3 = j2 + l;
        const Complex x0{a[j] + a[j1], a[j + 1] + a[j1 + 1]};
        const Complex x1{a[j] - a[j1], a[j + 1] - a[j1 + 1]};
        const Complex x2{a[j2] + a[j3], a[j2 + 1] + a[j3 + 1]};
        const Complex x3{a[j2] - a[j3], a[j2 + 1] - a[j3 + 1]};
        a[j] = x0.re + x2.re;
        a[j + 1] = x0.im + x2.im;
        a[j2] = x0.re - x2.re;
        a[j2 + 1] = x0.im - x2.im;
        a[j1] = x1.re - x3.im;
        a[j1 + 1] = x1.im + x3.re;
        a[j3] = x1.re + x3.im;
        a[j3 + 1] = x1.im - x3.re;
    }
    const float c = w[2];
    for (std::size_t j = m; j < m + l; j += 2) {
        const std::size_t j1 = j + l;
        const std::size_t j2 = j1 + l;
        const std::size_t j3 = j2 + l;
        const Complex x0{a[j] + a[j1], a[j + 1] + a[j1 + 1]};
        const Complex x1{a[j] - a[j1], a[j + 1] - a[j1 + 1]};
        const Complex x2{a[j2] + a[j3], a[j2 + 1] + a[j3 + 1]};
        const Complex x3{a[j2] - a[j3], a[j2 + 1] - a[j3 + 1]};
        a[j] = x0.re + x2.re;
        a[j + 1] = x0.im + x2.im;
        a[j2] = x2.im - x0.im;  // times i
        a[j2 + 1] = x0.re - x2.re;
        const Complex y1{x1.re - x3.im, x1.im + x3.re};  // times e^(iπ/4)
        a[j1] = c * (y1.re - y1.im);
        a[j1 + 1] = c * (y1.re + y1.im);
        const Complex y3{x1.re + x3.im, x1.im - x3.re};  // times e^(3iπ/4)
        a[j3] = c * (-y3.re - y3.im);
        a[j3 + 1] = c * (y3.re - y3.im);
    }
    std::size_t k1 = 0;
    for (std::size_t k = 2 * m; k < n; k += 2 * m) {
        k1 += 2;
        const std::size_t k2 = 2 * k1;
        const Complex w2{w[k1], w[k1 + 1]};
        Complex w1{w[k2], w[k2 + 1]};
        Complex w3{w1.re - 2 * w2.im * w1.im, 2 * w2.im * w1.re - w1.im};
        for (std::size_t j = k; j < k + l; j += 2) butterfly(a, j, l, w1, w2, w3);
        w1 = {w[k2 + 2], w[k2 + 3]};
        w3 = {w1.re - 2 * w2.re * w1.im, 2 * w2.re * w1.re - w1.im};
        const Complex w2Odd{-w2.im, w2.re};
        for (std::size_t j = k + m; j < k + m + l; j += 2) butterfly(a, j, l, w1, w2Odd, w3);
    }
}

// The complex transform of n/2 points on bit-reversed input. The backward direction runs the
// same stages and conjugates in the last one.
template <bool Backward>
inline void complexTransform(float* a, std::size_t n, const float* w) {
    std::size_t l = 2;
    while (4 * l < n) {
        radix4Stage(a, n, l, w);
        l *= 4;
    }
    const float s = Backward ? -1.0f : 1.0f;
    if (4 * l == n) {
        for (std::size_t j = 0; j < l; j += 2) {
            const std::size_t j1 = j + l;
            const std::size_t j2 = j1 + l;
            const std::size_t j3 = j2 + l;
            const Complex x0{a[j] + a[j1], s * a[j + 1] + s * a[j1 + 1]};
            const Complex x1{a[j] - a[j1], s * a[j + 1] - s * a[j1 + 1]};
            const Complex x2{a[j2] + a[j3], a[j2 + 1] + a[j3 + 1]};
            const Complex x3{a[j2] - a[j3], a[j2 + 1] - a[j3 + 1]};
            a[j] = x0.re + x2.re;
            a[j + 1] = x0.im + s * x2.im;
            a[j2] = x0.re - x2.re;
            a[j2 + 1] = x0.im - s * x2.im;
            a[j1] = x1.re - x3.im;
            a[j1 + 1] = x1.im + s * x3.re;
            a[j3] = x1.re + x3.im;
            a[j3 + 1] = x1.im - s * x3.re;
        }
    } else {
        for (std::size_t j = 0; j < l; j += 2) {
            const std::size_t j1 = j + l;
            const Complex x{a[j] - a[j1], s * a[j + 1] - s * a[j1 + 1]};
            a[j] = a[j] + a[j1];
            a[j + 1] = s * a[j + 1] + s * a[j1 + 1];
            a[j1] = x.re;
            a[j1 + 1] = x.im;
        }
    }
}

// One pair of the split step: the values at j and k = n − j under the weight (wkr, wki); the
// backward step conjugates.
template <bool Backward>
inline void splitPair(float* a, std::size_t j, std::size_t k, float wkr, float wki) {
    const float xr = a[j] - a[k];
    const float xi = a[j + 1] + a[k + 1];
    if (Backward) {
        const float yr = wkr * xr + wki * xi;
        const float yi = wkr * xi - wki * xr;
        a[j] -= yr;
        a[j + 1] = yi - a[j + 1];
        a[k] += yr;
        a[k + 1] = yi - a[k + 1];
    } else {
        const float yr = wkr * xr - wki * xi;
        const float yi = wkr * xi + wki * xr;
        a[j] -= yr;
        a[j + 1] -= yi;
        a[k] += yr;
        a[k + 1] -= yi;
    }
}

// Split step from the complex half-length spectrum to the real spectrum; c is the split table
// of nc floats.
inline void splitForward(float* a, std::size_t n, std::size_t nc, const float* c) {
    const std::size_t m = n / 2;
    const std::size_t ks = 2 * nc / m;
    std::size_t kk = 0;
    for (std::size_t j = 2; j < m; j += 2) {
        const std::size_t k = n - j;
        kk += ks;
        splitPair<false>(a, j, k, 0.5f - c[nc - kk], c[kk]);
    }
}

inline void splitBackward(float* a, std::size_t n, std::size_t nc, const float* c) {
    const std::size_t m = n / 2;
    const std::size_t ks = 2 * nc / m;
    std::size_t kk = 0;
    a[1] = -a[1];
    for (std::size_t j = 2; j < m; j += 2) {
        const std::size_t k = n - j;
        kk += ks;
        splitPair<true>(a, j, k, 0.5f - c[nc - kk], c[kk]);
    }
    a[m + 1] = -a[m + 1];
}

}  // namespace tevrin::ooura

#pragma once

// Four single-precision lanes with lane-wise IEEE arithmetic. On x86_64 the lanes map onto
// SSE2 registers; elsewhere they are a plain array. Both give the same bits: every operation
// is one correctly rounded add, subtract or multiply per lane.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tevrin::simd {

#if defined(__SSE2__)

struct Float4 {
    __m128 v;

    static Float4 load(const float* p) { return {_mm_loadu_ps(p)}; }
    static Float4 splat(float x) { return {_mm_set1_ps(x)}; }
    static Float4 zero() { return {_mm_setzero_ps()}; }
    void store(float* p) const { _mm_storeu_ps(p, v); }
    float lane(int i) const {
        alignas(16) float t[4];
        _mm_store_ps(t, v);
        return t[i];
    }
    friend Float4 operator+(Float4 a, Float4 b) { return {_mm_add_ps(a.v, b.v)}; }
    friend Float4 operator-(Float4 a, Float4 b) { return {_mm_sub_ps(a.v, b.v)}; }
    friend Float4 operator*(Float4 a, Float4 b) { return {_mm_mul_ps(a.v, b.v)}; }
    // Sign flip (not 0 − x, which differs for zeros).
    friend Float4 operator-(Float4 a) { return {_mm_xor_ps(a.v, _mm_set1_ps(-0.0f))}; }

    // Lanes in reverse order.
    Float4 reversed() const { return {_mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3))}; }
    // Four interleaved complex values (re, im, re, im | re, im, re, im) into real and imaginary lanes.
    static void deinterleave(Float4 lo, Float4 hi, Float4& re, Float4& im) {
        re = {_mm_shuffle_ps(lo.v, hi.v, _MM_SHUFFLE(2, 0, 2, 0))};
        im = {_mm_shuffle_ps(lo.v, hi.v, _MM_SHUFFLE(3, 1, 3, 1))};
    }
    static void interleave(Float4 re, Float4 im, Float4& lo, Float4& hi) {
        lo = {_mm_unpacklo_ps(re.v, im.v)};
        hi = {_mm_unpackhi_ps(re.v, im.v)};
    }
    // Rows become columns.
    static void transpose(Float4& r0, Float4& r1, Float4& r2, Float4& r3) { _MM_TRANSPOSE4_PS(r0.v, r1.v, r2.v, r3.v); }
};

#else

struct Float4 {
    float v[4];

    static Float4 load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
    static Float4 splat(float x) { return {{x, x, x, x}}; }
    static Float4 zero() { return {{0.0f, 0.0f, 0.0f, 0.0f}}; }
    void store(float* p) const {
        for (int i = 0; i < 4; ++i) p[i] = v[i];
    }
    float lane(int i) const { return v[i]; }
    friend Float4 operator+(Float4 a, Float4 b) {
        return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}};
    }
    friend Float4 operator-(Float4 a, Float4 b) {
        return {{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}};
    }
    friend Float4 operator*(Float4 a, Float4 b) {
        return {{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}};
    }
    friend Float4 operator-(Float4 a) { return {{-a.v[0], -a.v[1], -a.v[2], -a.v[3]}}; }

    Float4 reversed() const { return {{v[3], v[2], v[1], v[0]}}; }
    static void deinterleave(Float4 lo, Float4 hi, Float4& re, Float4& im) {
        re = {{lo.v[0], lo.v[2], hi.v[0], hi.v[2]}};
        im = {{lo.v[1], lo.v[3], hi.v[1], hi.v[3]}};
    }
    static void interleave(Float4 re, Float4 im, Float4& lo, Float4& hi) {
        lo = {{re.v[0], im.v[0], re.v[1], im.v[1]}};
        hi = {{re.v[2], im.v[2], re.v[3], im.v[3]}};
    }
    static void transpose(Float4& r0, Float4& r1, Float4& r2, Float4& r3) {
        const Float4 a = r0, b = r1, c = r2, d = r3;
        r0 = {{a.v[0], b.v[0], c.v[0], d.v[0]}};
        r1 = {{a.v[1], b.v[1], c.v[1], d.v[1]}};
        r2 = {{a.v[2], b.v[2], c.v[2], d.v[2]}};
        r3 = {{a.v[3], b.v[3], c.v[3], d.v[3]}};
    }
};

#endif

// The horizontal combination of the four partial sums: (lane 0 + lane 2) + (lane 1 + lane 3).
inline float horizontalSum(Float4 x) { return (x.lane(0) + x.lane(2)) + (x.lane(1) + x.lane(3)); }

}  // namespace tevrin::simd

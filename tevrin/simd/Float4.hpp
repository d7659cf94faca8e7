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
};

#endif

// The horizontal combination of the four partial sums: (lane 0 + lane 2) + (lane 1 + lane 3).
inline float horizontalSum(Float4 x) {
    return (x.lane(0) + x.lane(2)) + (x.lane(1) + x.lane(3));
}

}  // namespace tevrin::simd

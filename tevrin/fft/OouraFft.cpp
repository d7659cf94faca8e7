/*
 * Computes a 128-point real transform in place by treating the floats as 64 complex values. Both
 * directions share a core: bit-reversal swaps, then three radix-4 stages whose spans grow from 1
 * to 4 to 16 complex values. The forward direction follows it with a split step that turns the
 * half-length complex spectrum into the real one; the inverse runs the split step first and
 * conjugates before and after the same stages. Each step relies on the order and span left by the
 * one before, so they cannot be rearranged. Twiddles and weights are compile-time constants, and
 * the caller's array is the only state changed.
 */
#include "tevrin/fft/OouraFft.hpp"

#include "tevrin/fft/OouraStages.hpp"
#include "tevrin/simd/Float4.hpp"

#include <array>
#include <cstdint>

namespace tevrin {
namespace {

// The tables of Fft4g(128): the complex-pass twiddles in bit-reversed order, then the split
// weights (a test checks them against the construction).
constexpr std::array<float, 64> kTables = {
    // complex-pass twiddles
    1.0f,
    0.0f,
    0.707106769f,
    0.707106769f,
    0.923879504f,
    0.382683456f,
    0.382683456f,
    0.923879504f,
    0.980785251f,
    0.195090324f,
    0.555570245f,
    0.831469595f,
    0.831469595f,
    0.555570245f,
    0.195090324f,
    0.980785251f,
    0.99518472f,
    0.0980171412f,
    0.634393334f,
    0.773010433f,
    0.881921232f,
    0.471396744f,
    0.290284693f,
    0.956940353f,
    0.956940353f,
    0.290284693f,
    0.471396744f,
    0.881921232f,
    0.773010433f,
    0.634393334f,
    0.0980171412f,
    0.99518472f,
    // split weights
    0.707106769f,
    0.499397725f,
    0.49759236f,
    0.494588256f,
    0.490392625f,
    0.485015631f,
    0.478470176f,
    0.470772028f,
    0.461939752f,
    0.451994658f,
    0.440960616f,
    0.4288643f,
    0.415734798f,
    0.401603758f,
    0.386505216f,
    0.37047556f,
    0.353553385f,
    0.335779488f,
    0.317196667f,
    0.297849655f,
    0.277785122f,
    0.257051378f,
    0.235698372f,
    0.213777542f,
    0.191341728f,
    0.168444932f,
    0.145142347f,
    0.121490099f,
    0.0975451618f,
    0.0733652338f,
    0.0490085706f,
    0.024533838f,
};

// Bit reversal of the 64 complex values: float offsets swapped two by two.
constexpr std::array<std::uint32_t, 56> kSwaps = {
    2,   64,  4,  32, 6,  96,  8,   16, 10, 80, 12,  48,  14, 112, 18, 72,  20,  40,  22,
    104, 26,  88, 28, 56, 30,  120, 34, 68, 38, 100, 42,  84, 44,  52, 46,  116, 50,  76,
    54,  108, 58, 92, 62, 124, 70,  98, 74, 82, 78,  114, 86, 106, 94, 122, 110, 118,
};

constexpr std::size_t kN = OouraFft::kLength;
// Points at the twiddle half of the table, so kWeights[2] is cos(π/4), the one constant that group
// 1 of a stage needs.
constexpr const float* kWeights = kTables.data();

using simd::Float4;

// Four complex values in split lanes.
struct C4 {
    // Lane i of re and lane i of im together form one complex value.
    Float4 re;
    Float4 im;
};

inline C4 operator+(C4 a, C4 b) { return {a.re + b.re, a.im + b.im}; }
inline C4 operator-(C4 a, C4 b) { return {a.re - b.re, a.im - b.im}; }
inline C4 operator*(C4 w, C4 x) { return {w.re * x.re - w.im * x.im, w.re * x.im + w.im * x.re}; }

inline C4 splat(ooura::Complex w) { return {Float4::splat(w.re), Float4::splat(w.im)}; }

// The four complex values at float offset p.
inline C4 loadC4(const float* p) {
    C4 v;
    // Eight floats re0, im0, re1, im1, … become re0 to re3 in v.re and im0 to im3 in v.im; storeC4
    // undoes this.
    Float4::deinterleave(Float4::load(p), Float4::load(p + 4), v.re, v.im);
    return v;
}

inline void storeC4(float* p, C4 v) {
    Float4 lo;
    Float4 hi;
    Float4::interleave(v.re, v.im, lo, hi);
    lo.store(p);
    hi.store(p + 4);
}

// The twiddles of the radix-4 groups g ≥ 2 of a stage (they depend on the group index only),
// formed with the same single-precision steps as the scalar stages.
struct GroupTwiddles {
    // Sixteen entries match the 16 groups of the first stage. Entries 0 and 1 stay zero and must
    // not be used as twiddles: the stages handle those two groups without this table.
    std::array<float, 16> w1re{}, w1im{}, w2re{}, w2im{}, w3re{}, w3im{};
};

constexpr GroupTwiddles makeGroupTwiddles() {
    GroupTwiddles t;
    for (std::size_t g = 2; g < 16; ++g) {
        // Groups 2q and 2q + 1 share one table entry for w2. For g = 5, k1 = 4 and k2 = 8, so w2
        // starts from (0.924, 0.383) and w1 is read at 10 and 11 as (0.556, 0.831).
        const std::size_t k1 = g / 2 * 2;
        const std::size_t k2 = 2 * k1;
        const float w2re = kTables[k1];
        const float w2im = kTables[k1 + 1];
        if (g % 2 == 0) {
            const float w1re = kTables[k2];
            const float w1im = kTables[k2 + 1];
            t.w1re[g] = w1re;
            t.w1im[g] = w1im;
            t.w2re[g] = w2re;
            t.w2im[g] = w2im;
            // As w2 = w1², w3 = w1³ follows from cos 3x = cos x − 2·sin 2x·sin x and sin 3x =
            // 2·sin 2x·cos x − sin x.
            t.w3re[g] = w1re - 2 * w2im * w1im;
            t.w3im[g] = 2 * w2im * w1re - w1im;
        } else {
            const float w1re = kTables[k2 + 2];
            const float w1im = kTables[k2 + 3];
            t.w1re[g] = w1re;
            t.w1im[g] = w1im;
            // The odd group's w2 is the shared entry times i. Its sine is therefore w2re, which is
            // why w2re takes the place of w2im in the w3 formulas below.
            t.w2re[g] = -w2im;
            t.w2im[g] = w2re;
            t.w3re[g] = w1re - 2 * w2re * w1im;
            t.w3im[g] = 2 * w2re * w1re - w1im;
        }
    }
    return t;
}

constexpr GroupTwiddles kGroups = makeGroupTwiddles();

// Split weights by kk (= complex index for n = 128): wkr = 0.5 − c[32 − kk], wki = c[kk].
struct SplitWeights {
    // Entries 1 to 31 are filled, one for each pair of the split step. The last four-lane load
    // starts at 25 and so ends at 28.
    std::array<float, 36> wkr{}, wki{};
};

constexpr SplitWeights makeSplitWeights() {
    SplitWeights s;
    for (std::size_t kk = 1; kk < 32; ++kk) {
        // The split weights begin at kN / 4 = 32. For kk = 1 this gives wkr = 0.5 − kTables[63] ≈
        // 0.4755 and wki = kTables[33] ≈ 0.4994. The loop cannot start at 0, because that would
        // read index 64, one past the table.
        s.wkr[kk] = 0.5f - kTables[kN / 4 + 32 - kk];
        s.wki[kk] = kTables[kN / 4 + kk];
    }
    return s;
}

constexpr SplitWeights kSplitWeights = makeSplitWeights();

struct Outputs {
    C4 y0, y1, y2, y3;
};

// Sums and differences of a radix-4 butterfly before its twiddles.
inline Outputs radix4(C4 a, C4 a1, C4 a2, C4 a3) {
    const C4 x0 = a + a1;
    const C4 x1 = a - a1;
    const C4 x2 = a2 + a3;
    const C4 x3 = a2 - a3;
    // y1 is x1 + i·x3 and y3 is x1 − i·x3; the multiplication by i is just a swap of parts with
    // one sign change.
    return {x0 + x2, {x1.re - x3.im, x1.im + x3.re}, x0 - x2, {x1.re + x3.im, x1.im - x3.re}};
}

// The first stage (spans of one complex value): groups 0 to 3 as in the scalar stage, then
// four groups per vector operation with the groups in the lanes.
void firstStage(float* a) {
    // Passing n = 32 limits the scalar stage to the first 32 floats, which are groups 0 to 3 of
    // eight floats each. Groups 0 and 1 have special forms there, so they would not fit a uniform
    // vector step.
    ooura::radix4Stage(a, 32, 2, kWeights);
    for (std::size_t g = 4; g < 16; g += 4) {
        float* p = a + 8 * g;
        Float4 r0 = Float4::load(p), r1 = Float4::load(p + 8), r2 = Float4::load(p + 16), r3 = Float4::load(p + 24);
        Float4 s0 = Float4::load(p + 4), s1 = Float4::load(p + 12), s2 = Float4::load(p + 20),
               s3 = Float4::load(p + 28);
        // Before the transpose, r0 to r3 hold values 0 and 1 of four neighbouring groups, one
        // group per register. Afterwards r0 and r1 are the real and imaginary parts of value 0
        // across the groups, and r2 and r3 those of value 1; s0 to s3 do the same for values 2 and
        // 3.
        Float4::transpose(r0, r1, r2, r3);
        Float4::transpose(s0, s1, s2, s3);
        const Outputs o = radix4({r0, r1}, {r2, r3}, {s0, s1}, {s2, s3});
        // Lane i takes the twiddle of group g + i, matching the lane order made by the transposes.
        const C4 w1{Float4::load(&kGroups.w1re[g]), Float4::load(&kGroups.w1im[g])};
        const C4 w2{Float4::load(&kGroups.w2re[g]), Float4::load(&kGroups.w2im[g])};
        const C4 w3{Float4::load(&kGroups.w3re[g]), Float4::load(&kGroups.w3im[g])};
        const C4 y1 = w1 * o.y1;
        const C4 y2 = w2 * o.y2;
        const C4 y3 = w3 * o.y3;
        r0 = o.y0.re, r1 = o.y0.im, r2 = y1.re, r3 = y1.im;
        s0 = y2.re, s1 = y2.im, s2 = y3.re, s3 = y3.im;
        // Transposing again returns each group's four results to its own eight consecutive floats.
        Float4::transpose(r0, r1, r2, r3);
        Float4::transpose(s0, s1, s2, s3);
        r0.store(p), r1.store(p + 8), r2.store(p + 16), r3.store(p + 24);
        s0.store(p + 4), s1.store(p + 12), s2.store(p + 20), s3.store(p + 28);
    }
}

// The middle stage (spans of four complex values): each group is one vector butterfly.
void middleStage(float* a) {
    {
        // Group 0 has unit twiddles, so the butterfly results are stored directly.
        const Outputs o = radix4(loadC4(a), loadC4(a + 8), loadC4(a + 16), loadC4(a + 24));
        storeC4(a, o.y0);
        storeC4(a + 8, o.y1);
        storeC4(a + 16, o.y2);
        storeC4(a + 24, o.y3);
    }
    {
        float* p = a + 32;
        // Group 1 has w1 = e^(iπ/4), w2 = i and w3 = e^(3iπ/4), so a single constant replaces the
        // general products. For example y1 = (1, 0) is stored as (c, c) and y3 = (1, 0) as (−c,
        // c).
        const Float4 c = Float4::splat(kWeights[2]);
        const C4 a0 = loadC4(p);
        const C4 a1 = loadC4(p + 8);
        const C4 a2 = loadC4(p + 16);
        const C4 a3 = loadC4(p + 24);
        const C4 x0 = a0 + a1;
        const C4 x1 = a0 - a1;
        const C4 x2 = a2 + a3;
        const C4 x3 = a2 - a3;
        const C4 y1{x1.re - x3.im, x1.im + x3.re};  // times e^(iπ/4)
        const C4 y3{x1.re + x3.im, x1.im - x3.re};  // times e^(3iπ/4)
        storeC4(p, x0 + x2);
        storeC4(p + 16, {x2.im - x0.im, x0.re - x2.re});  // times i
        storeC4(p + 8, {c * (y1.re - y1.im), c * (y1.re + y1.im)});
        storeC4(p + 24, {c * (-y3.re - y3.im), c * (y3.re - y3.im)});
    }
    // Groups 2 and 3 start at floats 64 and 96. They reuse entries 2 and 3 of the first-stage
    // table, since a twiddle depends on the group index and not on the span.
    for (std::size_t g = 2; g < 4; ++g) {
        float* p = a + 32 * g;
        const Outputs o = radix4(loadC4(p), loadC4(p + 8), loadC4(p + 16), loadC4(p + 24));
        storeC4(p, o.y0);
        storeC4(p + 8, splat({kGroups.w1re[g], kGroups.w1im[g]}) * o.y1);
        storeC4(p + 16, splat({kGroups.w2re[g], kGroups.w2im[g]}) * o.y2);
        storeC4(p + 24, splat({kGroups.w3re[g], kGroups.w3im[g]}) * o.y3);
    }
}

// The last radix-4 stage (spans of 16 complex values, no twiddles); the backward direction
// conjugates.
template <bool Backward>
void lastStage(float* a) {
    // There is one group left, with its four inputs 32 floats apart; each pass handles four
    // neighbouring butterflies.
    for (std::size_t j = 0; j < 32; j += 8) {
        C4 x = loadC4(a + j);
        C4 x1 = loadC4(a + j + 32);
        // Here x and x1 are conjugated on loading, while x2 and x3 stay as they are and have their
        // sign change folded into the stores below. The result is the conjugate of what the
        // forward branch would store.
        if (Backward) {
            x.im = -x.im;
            x1.im = -x1.im;
        }
        const C4 x2 = loadC4(a + j + 64);
        const C4 x3 = loadC4(a + j + 96);
        const C4 s0 = x + x1;
        const C4 d0 = x - x1;
        const C4 s1 = x2 + x3;
        const C4 d1 = x2 - x3;
        if (Backward) {
            storeC4(a + j, {s0.re + s1.re, s0.im - s1.im});
            storeC4(a + j + 64, {s0.re - s1.re, s0.im + s1.im});
            storeC4(a + j + 32, {d0.re - d1.im, d0.im - d1.re});
            storeC4(a + j + 96, {d0.re + d1.im, d0.im + d1.re});
        } else {
            storeC4(a + j, s0 + s1);
            storeC4(a + j + 64, s0 - s1);
            storeC4(a + j + 32, {d0.re - d1.im, d0.im + d1.re});
            storeC4(a + j + 96, {d0.re + d1.im, d0.im - d1.re});
        }
    }
}

// The split step over the complex pairs (j, 128 − j), four pairs per vector operation, the
// last three one at a time.
template <bool Backward>
void splitStep(float* a) {
    // Value 0 is left to the callers and value 32, at floats 64 and 65, is its own partner, so the
    // pairs run from j = 2 to j = 62.
    std::size_t j = 2;
    for (; j + 8 <= 64; j += 8) {
        // For j = 2 this is a + 120, which holds values 60 to 63, the partners of values 4 down to
        // 1.
        float* pk = a + 122 - j;  // complex values 128 − j − 6 … 128 − j, ascending
        const C4 xj = loadC4(a + j);
        C4 xk = loadC4(pk);
        // Reversing the lanes puts value 64 − i beside value i, so one lane holds one pair.
        xk = {xk.re.reversed(), xk.im.reversed()};
        const Float4 wkr = Float4::load(&kSplitWeights.wkr[j / 2]);
        const Float4 wki = Float4::load(&kSplitWeights.wki[j / 2]);
        const Float4 xr = xj.re - xk.re;
        const Float4 xi = xj.im + xk.im;
        C4 nj;
        C4 nk;
        // Both branches apply the arithmetic of ooura::splitPair lane by lane; the backward one
        // also conjugates both results.
        if (Backward) {
            const Float4 yr = wkr * xr + wki * xi;
            const Float4 yi = wkr * xi - wki * xr;
            nj = {xj.re - yr, yi - xj.im};
            nk = {xk.re + yr, yi - xk.im};
        } else {
            const Float4 yr = wkr * xr - wki * xi;
            const Float4 yi = wkr * xi + wki * xr;
            nj = {xj.re - yr, xj.im - yi};
            nk = {xk.re + yr, xk.im - yi};
        }
        storeC4(a + j, nj);
        // The lanes go back to ascending order to match memory.
        storeC4(pk, {nk.re.reversed(), nk.im.reversed()});
    }
    // The vector loop ends at j = 58. Another block there would load floats 58 to 65 and 64 to 71,
    // which overlap at value 32.
    for (; j < 64; j += 2) {
        const std::size_t k = kN - j;
        ooura::splitPair<Backward>(a, j, k, kSplitWeights.wkr[j / 2], kSplitWeights.wki[j / 2]);
    }
}

}  // namespace

void OouraFft::forward(std::span<float, kLength> a) {
    float* p = a.data();
    ooura::bitReverse(p, kSwaps);
    firstStage(p);
    middleStage(p);
    lastStage<false>(p);
    splitStep<false>(p);
    // Value 0 yields two real bins, R(0) as the sum and R(64) as the difference: (3, 1) becomes
    // (4, 2). The difference is taken before p[0] is overwritten.
    const float difference = p[0] - p[1];
    p[0] += p[1];
    p[1] = difference;
}

void OouraFft::inverse(std::span<float, kLength> a) {
    float* p = a.data();
    // Undoes the last step of forward and conjugates value 0: (4, 2) gives p[1] = 1, then p[0] =
    // 3, then p[1] = −1.
    p[1] = 0.5f * (p[0] - p[1]);
    p[0] -= p[1];
    p[1] = -p[1];
    splitStep<true>(p);
    // The split step has conjugated each pair but does not touch value 32, so its imaginary part
    // is negated here. With the whole input conjugated, the forward stages and the conjugating
    // last stage produce the inverse transform.
    p[65] = -p[65];
    ooura::bitReverse(p, kSwaps);
    firstStage(p);
    middleStage(p);
    lastStage<true>(p);
}

}  // namespace tevrin

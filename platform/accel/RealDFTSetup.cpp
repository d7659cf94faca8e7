#include "platform/accel/RealDFTSetup.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <kissfft/kiss_fftr.h>
#include <memory>
#include <numbers>
#include <vector>

namespace platform::vdsp {
namespace {

// Four floats as one value: the compiler's vector extension, SIMD where the target has it.
typedef float RealDFTFloat4 __attribute__((vector_size(16)));

inline RealDFTFloat4 loadFour(const float* p) {
    RealDFTFloat4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void storeFour(float* p, RealDFTFloat4 v) { std::memcpy(p, &v, sizeof v); }

// Rows a, b, c, d become columns.
inline void transposeFour(RealDFTFloat4& a, RealDFTFloat4& b, RealDFTFloat4& c, RealDFTFloat4& d) {
    const RealDFTFloat4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const RealDFTFloat4 t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const RealDFTFloat4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const RealDFTFloat4 t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// One radix-4 butterfly, on single values or four at a time: the outputs before their twiddles
// are (a + c) + (b + d), (a − c) − i(b − d), (a + c) − (b + d), (a − c) + i(b − d).
template <class T>
inline void radixFourButterfly(T ar, T ai, T br, T bi, T cr, T ci, T dr, T di, T c1, T s1, T c2, T s2, T c3, T s3,
                               T (&yr)[4], T (&yi)[4]) {
    const T apcR = ar + cr, apcI = ai + ci;
    const T amcR = ar - cr, amcI = ai - ci;
    const T bpdR = br + dr, bpdI = bi + di;
    const T jbmdR = di - bi, jbmdI = br - dr;  // i·(b − d)
    yr[0] = apcR + bpdR;
    yi[0] = apcI + bpdI;
    const T t1R = amcR - jbmdR, t1I = amcI - jbmdI;
    yr[1] = c1 * t1R - s1 * t1I;
    yi[1] = c1 * t1I + s1 * t1R;
    const T t2R = apcR - bpdR, t2I = apcI - bpdI;
    yr[2] = c2 * t2R - s2 * t2I;
    yi[2] = c2 * t2I + s2 * t2R;
    const T t3R = amcR + jbmdR, t3I = amcI + jbmdI;
    yr[3] = c3 * t3R - s3 * t3I;
    yi[3] = c3 * t3I + s3 * t3R;
}

}  // namespace

// The transform a plan holds is of a named namespace: a plan is the header's type, whose members
// cannot be of a type that only this file can name.
namespace realdft {

// One radix-4 pass of a Stockham transform over split real and imaginary arrays: `span` points
// of the sequence, `stride` interleaved sequences (the inner loop, contiguous for the compiler to
// vectorise), W^p, W^2p and W^3p for p < span / 4.
struct RadixFourPass {
    std::size_t span = 0;
    std::size_t stride = 0;
    std::vector<float> c1, s1, c2, s2, c3, s3;
};

// The forward transform of `length` complex values (a power of two) with W = e^(−2πi/length), in
// radix-4 passes and one radix-2 pass when the exponent is odd; the result ends where it started.
class PowerOfTwoTransform {
public:
    explicit PowerOfTwoTransform(std::size_t length) : length_(length), scratchRe_(length), scratchIm_(length) {
        std::size_t span = length;
        std::size_t stride = 1;
        while (span >= 4) {
            RadixFourPass pass;
            pass.span = span;
            pass.stride = stride;
            const std::size_t quarter = span / 4;
            for (auto* table : {&pass.c1, &pass.s1, &pass.c2, &pass.s2, &pass.c3, &pass.s3}) table->resize(quarter);
            for (std::size_t p = 0; p < quarter; ++p) {
                const double angle = 2 * std::numbers::pi * static_cast<double>(p) / static_cast<double>(span);
                pass.c1[p] = static_cast<float>(std::cos(angle));
                pass.s1[p] = static_cast<float>(-std::sin(angle));
                pass.c2[p] = static_cast<float>(std::cos(2 * angle));
                pass.s2[p] = static_cast<float>(-std::sin(2 * angle));
                pass.c3[p] = static_cast<float>(std::cos(3 * angle));
                pass.s3[p] = static_cast<float>(-std::sin(3 * angle));
            }
            passes_.push_back(std::move(pass));
            span /= 4;
            stride *= 4;
        }
        finalRadixTwo_ = span == 2;
    }

    void forward(float* re, float* im) {
        float* xr = re;
        float* xi = im;
        float* yr = scratchRe_.data();
        float* yi = scratchIm_.data();
        for (const RadixFourPass& pass : passes_) {
            radixFour(pass, xr, xi, yr, yi);
            std::swap(xr, yr);
            std::swap(xi, yi);
        }
        if (finalRadixTwo_) {
            // Sequences of two, interleaved `half` apart: written back where the passes began.
            const std::size_t half = length_ / 2;
            for (std::size_t q = 0; q < half; ++q) {
                const float ar = xr[q], ai = xi[q], br = xr[q + half], bi = xi[q + half];
                re[q] = ar + br;
                im[q] = ai + bi;
                re[q + half] = ar - br;
                im[q + half] = ai - bi;
            }
        } else if (xr != re) {
            std::copy_n(xr, length_, re);
            std::copy_n(xi, length_, im);
        }
    }

private:
    static void radixFour(const RadixFourPass& pass, const float* __restrict xr, const float* __restrict xi,
                          float* __restrict yr, float* __restrict yi) {
        const std::size_t s = pass.stride;
        const std::size_t m = pass.span / 4;
        if (s % 4 == 0) {
            // Four interleaved sequences at a time.
            for (std::size_t p = 0; p < m; ++p) {
                const RealDFTFloat4 c1 = RealDFTFloat4{} + pass.c1[p], s1 = RealDFTFloat4{} + pass.s1[p],
                                    c2 = RealDFTFloat4{} + pass.c2[p], s2 = RealDFTFloat4{} + pass.s2[p],
                                    c3 = RealDFTFloat4{} + pass.c3[p], s3 = RealDFTFloat4{} + pass.s3[p];
                for (std::size_t q = 0; q < s; q += 4) {
                    RealDFTFloat4 outR[4], outI[4];
                    radixFourButterfly(loadFour(xr + q + s * p), loadFour(xi + q + s * p),
                                       loadFour(xr + q + s * (p + m)), loadFour(xi + q + s * (p + m)),
                                       loadFour(xr + q + s * (p + 2 * m)), loadFour(xi + q + s * (p + 2 * m)),
                                       loadFour(xr + q + s * (p + 3 * m)), loadFour(xi + q + s * (p + 3 * m)), c1, s1,
                                       c2, s2, c3, s3, outR, outI);
                    for (std::size_t k = 0; k < 4; ++k) {
                        storeFour(yr + q + s * (4 * p + k), outR[k]);
                        storeFour(yi + q + s * (4 * p + k), outI[k]);
                    }
                }
            }
            return;
        }
        if (s == 1 && m % 4 == 0) {
            // One sequence, four points p at a time: the outputs of four butterflies are adjacent,
            // so they are transposed before they are stored.
            for (std::size_t p = 0; p < m; p += 4) {
                RealDFTFloat4 outR[4], outI[4];
                radixFourButterfly(loadFour(xr + p), loadFour(xi + p), loadFour(xr + p + m), loadFour(xi + p + m),
                                   loadFour(xr + p + 2 * m), loadFour(xi + p + 2 * m), loadFour(xr + p + 3 * m),
                                   loadFour(xi + p + 3 * m), loadFour(pass.c1.data() + p), loadFour(pass.s1.data() + p),
                                   loadFour(pass.c2.data() + p), loadFour(pass.s2.data() + p),
                                   loadFour(pass.c3.data() + p), loadFour(pass.s3.data() + p), outR, outI);
                transposeFour(outR[0], outR[1], outR[2], outR[3]);
                transposeFour(outI[0], outI[1], outI[2], outI[3]);
                for (std::size_t j = 0; j < 4; ++j) {
                    storeFour(yr + 4 * (p + j), outR[j]);
                    storeFour(yi + 4 * (p + j), outI[j]);
                }
            }
            return;
        }
        for (std::size_t p = 0; p < m; ++p)
            for (std::size_t q = 0; q < s; ++q) {
                float outR[4], outI[4];
                radixFourButterfly(xr[q + s * p], xi[q + s * p], xr[q + s * (p + m)], xi[q + s * (p + m)],
                                   xr[q + s * (p + 2 * m)], xi[q + s * (p + 2 * m)], xr[q + s * (p + 3 * m)],
                                   xi[q + s * (p + 3 * m)], pass.c1[p], pass.s1[p], pass.c2[p], pass.s2[p], pass.c3[p],
                                   pass.s3[p], outR, outI);
                for (std::size_t k = 0; k < 4; ++k) {
                    yr[q + s * (4 * p + k)] = outR[k];
                    yi[q + s * (4 * p + k)] = outI[k];
                }
            }
    }

    std::size_t length_;
    std::vector<RadixFourPass> passes_;
    bool finalRadixTwo_ = false;
    std::vector<float> scratchRe_, scratchIm_;
};

}  // namespace realdft

// Powers of two, the front ends' lengths, pack the even and odd samples into one complex sequence
// of half the length and untangle its transform; other even lengths go to KissFFT.
struct RealDFTSetup::Plan {
    std::size_t length = 0;
    kiss_fftr_cfg state = nullptr;
    std::vector<kiss_fft_cpx> out;
    std::unique_ptr<realdft::PowerOfTwoTransform> half;
    std::vector<float> re, im;      // the packed sequence
    std::vector<float> cosK, sinK;  // cos and −sin of 2πk/length for k ≤ length / 4
    ~Plan() {
        if (state) kiss_fftr_free(state);
    }
};

std::unique_ptr<RealDFTSetup> RealDFTSetup::createForward(std::size_t length) {
    if (length == 0 || length % 2 != 0 || length > static_cast<std::size_t>(INT_MAX)) return nullptr;
    auto plan = std::make_unique<Plan>();
    plan->length = length;
    if ((length & (length - 1)) == 0) {
        const std::size_t m = length / 2;
        plan->half = std::make_unique<realdft::PowerOfTwoTransform>(m);
        plan->re.resize(m);
        plan->im.resize(m);
        plan->cosK.resize(m / 2 + 1);
        plan->sinK.resize(m / 2 + 1);
        for (std::size_t k = 0; k <= m / 2; ++k) {
            const double angle = 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(length);
            plan->cosK[k] = static_cast<float>(std::cos(angle));
            plan->sinK[k] = static_cast<float>(-std::sin(angle));
        }
    } else {
        plan->state = kiss_fftr_alloc(static_cast<int>(length), 0, nullptr, nullptr);
        if (!plan->state) return nullptr;
        plan->out.resize(length / 2 + 1);
    }
    return std::unique_ptr<RealDFTSetup>(new RealDFTSetup(std::move(plan)));
}

RealDFTSetup::RealDFTSetup(std::unique_ptr<Plan> plan) : plan_(std::move(plan)), length_(plan_->length) {}

RealDFTSetup::~RealDFTSetup() = default;

void RealDFTSetup::execute(const float* in, float* outReal, float* outImag) {
    Plan& plan = *plan_;
    if (!plan.half) {
        std::vector<kiss_fft_cpx>& out = plan.out;
        kiss_fftr(plan.state, in, out.data());
        for (std::size_t k = 0; k < out.size(); ++k) {
            outReal[k] = out[k].r;
            outImag[k] = out[k].i;
        }
        return;
    }
    const std::size_t m = plan.length / 2;
    float* zr = plan.re.data();
    float* zi = plan.im.data();
    std::size_t n = 0;
    for (; n + 4 <= m; n += 4) {
        const RealDFTFloat4 a = loadFour(in + 2 * n), b = loadFour(in + 2 * n + 4);
        storeFour(zr + n, __builtin_shufflevector(a, b, 0, 2, 4, 6));
        storeFour(zi + n, __builtin_shufflevector(a, b, 1, 3, 5, 7));
    }
    for (; n < m; ++n) {
        zr[n] = in[2 * n];
        zi[n] = in[2 * n + 1];
    }
    plan.half->forward(zr, zi);
    // X[k] = E[k] + W^k·O[k] with E and O the even and odd samples' transforms, taken from Z[k] and
    // Z[m − k]; bins k and m − k share both, so each pair is done at once: E and O there are the
    // conjugates, and W^(m−k) = −conj(W^k).
    outReal[0] = zr[0] + zi[0];
    outImag[0] = 0;
    outReal[m] = zr[0] - zi[0];
    outImag[m] = 0;
    const auto untangle = [&](auto ar, auto ai, auto cr, auto ci, auto wr, auto wi, auto& lowR, auto& lowI, auto& highR,
                              auto& highI) {
        const auto er = 0.5f * (ar + cr), ei = 0.5f * (ai - ci);
        const auto orr = 0.5f * (ai + ci), oi = -0.5f * (ar - cr);
        const auto tr = wr * orr - wi * oi, ti = wr * oi + wi * orr;
        lowR = er + tr;
        lowI = ei + ti;
        highR = er - tr;
        highI = ti - ei;
    };
    std::size_t k = 1;
    for (; k + 4 <= m / 2; k += 4) {
        const auto reversed = [](RealDFTFloat4 v) { return __builtin_shufflevector(v, v, 3, 2, 1, 0); };
        RealDFTFloat4 lowR, lowI, highR, highI;
        untangle(loadFour(zr + k), loadFour(zi + k), reversed(loadFour(zr + m - k - 3)),
                 reversed(loadFour(zi + m - k - 3)), loadFour(plan.cosK.data() + k), loadFour(plan.sinK.data() + k),
                 lowR, lowI, highR, highI);
        storeFour(outReal + k, lowR);
        storeFour(outImag + k, lowI);
        storeFour(outReal + m - k - 3, reversed(highR));
        storeFour(outImag + m - k - 3, reversed(highI));
    }
    for (; k <= m / 2; ++k) {
        float lowR, lowI, highR, highI;
        untangle(zr[k], zi[k], zr[m - k], zi[m - k], plan.cosK[k], plan.sinK[k], lowR, lowI, highR, highI);
        outReal[k] = lowR;
        outImag[k] = lowI;
        outReal[m - k] = highR;
        outImag[m - k] = highI;
    }
}

}  // namespace platform::vdsp

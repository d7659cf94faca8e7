/*
 * Plans and runs mixed-radix Fourier transforms for sizes built from the factors 2, 3 and 5. The
 * constructor turns the size into a list of passes with their twiddles, and runPasses carries the
 * data through them, alternating between two buffers so that no separate reordering is needed. A
 * real transform runs as a complex one of half the length, with a step that separates the spectrum
 * after the forward passes or merges it before the backward ones. Both directions share the
 * scratch buffer, so calls on one object must not run at the same time. Spectra in the internal
 * layout can then be multiplied and accumulated bin by bin.
 */
#include "tevrin/fft/Pffft.hpp"

#include "tevrin/base/Check.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

namespace tevrin {
namespace {

struct Cx {
    float re;
    float im;
};

inline Cx operator+(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
inline Cx operator-(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
inline Cx operator*(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Cx scale(float s, Cx a) { return {s * a.re, s * a.im}; }
inline Cx conj(Cx a) { return {a.re, -a.im}; }
// Multiplies by s·i for s = ±1.
inline Cx timesI(float s, Cx a) { return {-s * a.im, s * a.re}; }

// Here k counts complex values, so value k sits at floats 2k and 2k + 1.
inline Cx load(const float* p, std::size_t k) { return {p[2 * k], p[2 * k + 1]}; }
inline void store(float* p, std::size_t k, Cx v) {
    p[2 * k] = v.re;
    p[2 * k + 1] = v.im;
}

// Radix constants: cos and sin of 2π/3, 2π/5 and 4π/5.
constexpr float kSin3 = 0.8660254f;
constexpr float kCos5a = 0.309017f;
constexpr float kCos5b = -0.809017f;
constexpr float kSin5a = 0.9510565f;
constexpr float kSin5b = 0.5877852f;

// The p-point DFT of t in place, with W_p = e^(s·2πi/p).
inline void smallDft(std::size_t p, Cx* t, float s) {
    // The odd radices combine inputs r and p − r: their sum meets the cosines and their difference
    // the sines, which gives bins q and p − q from the same two terms. The sign s enters through
    // timesI alone, so one routine serves both directions.
    switch (p) {
        case 2: {
            const Cx a = t[0];
            t[0] = a + t[1];
            t[1] = a - t[1];
            break;
        }
        case 3: {
            const Cx sum = t[1] + t[2];
            // The factor −0.5 is cos(2π/3). This line must come before t[0] is overwritten.
            const Cx mid = t[0] + scale(-0.5f, sum);
            const Cx rot = timesI(s, scale(kSin3, t[1] - t[2]));
            t[0] = t[0] + sum;
            t[1] = mid + rot;
            t[2] = mid - rot;
            break;
        }
        case 4: {
            const Cx e0 = t[0] + t[2];
            const Cx e1 = t[0] - t[2];
            const Cx o0 = t[1] + t[3];
            const Cx o1 = timesI(s, t[1] - t[3]);
            t[0] = e0 + o0;
            t[1] = e1 + o1;
            t[2] = e0 - o0;
            t[3] = e1 - o1;
            break;
        }
        case 5: {
            const Cx a1 = t[1] + t[4];
            const Cx b1 = t[1] - t[4];
            const Cx a2 = t[2] + t[3];
            const Cx b2 = t[2] - t[3];
            const Cx m1 = t[0] + scale(kCos5a, a1) + scale(kCos5b, a2);
            // Bin 2 needs the angles 4π/5 and 8π/5. As cos(8π/5) = cos(2π/5) and sin(8π/5) =
            // −sin(2π/5), the constants swap places here and r2 subtracts its second term.
            const Cx m2 = t[0] + scale(kCos5b, a1) + scale(kCos5a, a2);
            const Cx r1 = timesI(s, scale(kSin5a, b1) + scale(kSin5b, b2));
            const Cx r2 = timesI(s, scale(kSin5b, b1) - scale(kSin5a, b2));
            t[0] = t[0] + a1 + a2;
            t[1] = m1 + r1;
            t[4] = m1 - r1;
            t[2] = m2 + r2;
            t[3] = m2 - r2;
            break;
        }
        // The constructor creates stages of radix 2, 3, 4 and 5, so its passes do not reach this
        // case.
        default: break;
    }
}

[[noreturn]] void invalidSize(std::size_t size, FftType type) {
    fatal("invalid FFT size " + std::to_string(size) + " for " + std::string(toString(type)));
}

}  // namespace

std::string_view toString(FftType type) { return type == FftType::Real ? "Real" : "Complex"; }

Pffft::Pffft(std::size_t size, FftType type)
    : size_(size), type_(type), complexCount_(type == FftType::Real ? size / 2 : size) {
    const bool bigEnough = type == FftType::Real ? size >= 32 && size % 2 == 0 : size >= 16;
    // This check has to precede the factor loop: size 0 is divisible by 2 forever and would never
    // leave it.
    if (!bigEnough) invalidSize(size, type);
    std::size_t rest = size;
    // Dividing out 2, 3 and 5 must leave 1. For example 96 = 2^5·3 passes, while 224 = 2^5·7
    // leaves 7 and is refused.
    for (std::size_t f : {2u, 3u, 5u}) {
        while (rest % f == 0) rest /= f;
    }
    if (rest != 1) invalidSize(size, type);
    // A complex size that is not a multiple of 4 would need a radix-3 or radix-5 pass with a
    // single point per group at the end of the pass list; such sizes are refused.
    if (type == FftType::Complex && size % 4 != 0) invalidSize(size, type);

    // Radices 4 first, then 2, 3, 5; each stage combines transforms of `span` points.
    std::size_t remaining = complexCount_;
    std::size_t span = 1;
    for (std::size_t radix : {4u, 2u, 3u, 5u}) {
        // Radix 2 occurs at most once, because any two factors of 2 have already gone into a 4. A
        // real size of 96 has 48 complex points and gets radices 4, 4, 3 with spans 1, 4, 16.
        while (remaining % radix == 0) {
            // The offset is the table's length before this stage's twiddles are added. With
            // radices 4, 4, 3 the stages start at floats 0, 6 and 30.
            stages_.push_back({radix, span, twiddles_.size()});
            const double length = static_cast<double>(span * radix);
            for (std::size_t j = 0; j < span; ++j) {
                for (std::size_t r = 1; r < radix; ++r) {
                    // The angles are negative, for the forward direction; backward transforms
                    // conjugate the factors as they read them. The push order, j outside and r
                    // inside, is the one runPasses indexes by.
                    const double angle = -2.0 * std::numbers::pi * static_cast<double>(r * j) / length;
                    twiddles_.push_back(static_cast<float>(std::cos(angle)));
                    twiddles_.push_back(static_cast<float>(std::sin(angle)));
                }
            }
            span *= radix;
            remaining /= radix;
        }
    }
    if (type == FftType::Real) {
        for (std::size_t k = 0; k < complexCount_; ++k) {
            // One factor per complex point, used to separate or merge the half-length spectrum.
            const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(size);
            splitTwiddles_.push_back(static_cast<float>(std::cos(angle)));
            splitTwiddles_.push_back(static_cast<float>(std::sin(angle)));
        }
    }
    // This is large enough for all complex points of either type, since a real transform of N
    // floats works on N/2 complex values.
    scratch_.assign(floatCount(), 0.0f);
}

std::vector<float> Pffft::createBuffer() const { return std::vector<float>(floatCount(), 0.0f); }

void Pffft::checkBuffers(std::span<const float> input, std::span<float> output) const {
    // An input may be longer than needed, and then only its first floatCount() floats are used; an
    // output must match exactly.
    if (input.size() < floatCount() || output.size() != floatCount()) {
        fatal("index out of range: transform of " + std::to_string(floatCount()) + " floats got input " +
              std::to_string(input.size()) + " and output " + std::to_string(output.size()));
    }
    // The passes read the input while they write the output.
    const auto in = reinterpret_cast<std::uintptr_t>(input.data());
    const auto out = reinterpret_cast<std::uintptr_t>(output.data());
    // Both ranges are measured in bytes of the transform's length, so buffers that merely touch
    // are accepted. For a real size of 32, which is 128 bytes, an output 128 bytes after the input
    // passes and one 124 bytes after it stops the process.
    const std::uintptr_t bytes = floatCount() * sizeof(float);
    if (in < out + bytes && out < in + bytes) fatal("input and output of a transform must not overlap");
}

// Stockham passes: after a stage of span l and radix p, position k + m·j' holds bin j' of the
// transform of the subsequence k, where m = points / (l·p). The input (first stage) is the
// data itself, read as `points` subsequences of one point.
void Pffft::runPasses(const float* input, float* target, float* other, bool backward) const {
    const std::size_t points = complexCount_;
    const float s = backward ? 1.0f : -1.0f;
    const std::size_t count = stages_.size();
    const float* from = input;
    // With 16 points and two radix-4 stages, stride goes 16, 4, 1. The first stage reads positions
    // k, k + 4, k + 8, k + 12, and the last writes its bins in natural order.
    std::size_t stride = points;  // number of subsequences before the stage
    for (std::size_t index = 0; index < count; ++index) {
        const Stage& stage = stages_[index];
        // Counting back from the last stage makes it end in target: three stages write target,
        // other, target. The input must therefore not be the buffer that the first stage writes.
        float* to = (count - 1 - index) % 2 == 0 ? target : other;
        const std::size_t p = stage.radix;
        const std::size_t l = stage.span;
        const std::size_t next = stride / p;
        const float* w = twiddles_.data() + stage.twiddleOffset;
        Cx t[5];
        Cx tw[5];
        for (std::size_t j = 0; j < l; ++j) {
            tw[0] = {1.0f, 0.0f};
            for (std::size_t r = 1; r < p; ++r) {
                // Each j owns p − 1 complex factors, as factor 0 is 1 and is not stored. For p =
                // 4, j = 2, r = 3 this gives 2·(6 + 2) = 16.
                const std::size_t at = 2 * (j * (p - 1) + r - 1);
                tw[r] = {w[at], backward ? -w[at + 1] : w[at + 1]};
            }
            for (std::size_t k = 0; k < next; ++k) {
                t[0] = load(from, k + stride * j);
                for (std::size_t r = 1; r < p; ++r) t[r] = load(from, k + next * r + stride * j) * tw[r];
                smallDft(p, t, s);
                for (std::size_t q = 0; q < p; ++q) store(to, k + next * (j + l * q), t[q]);
            }
        }
        from = to;
        stride = next;
    }
}

void Pffft::forward(std::span<const float> input, std::span<float> output, bool ordered) {
    checkBuffers(input, output);
    if (type_ == FftType::Complex) {
        runPasses(input.data(), output.data(), scratch_.data(), false);
        return;
    }
    // The N real samples as N/2 complex points (even, odd), transformed into the scratch buffer,
    // then separated into the spectrum of the real signal.
    const std::size_t m = complexCount_;
    const float* z = scratch_.data();
    // The passes end in scratch_ and use the output as their second buffer. The separation below
    // needs values k and m − k of the same intact result, so it could not write over it.
    runPasses(input.data(), scratch_.data(), output.data(), false);
    float* out = output.data();
    const Cx z0 = load(z, 0);
    // Bins 0 and N/2 are both real and both come from value 0: z0 = (3, 1) gives R(0) = 4 and
    // R(N/2) = 2.
    out[0] = z0.re + z0.im;
    out[ordered ? 1 : size_ - 1] = z0.re - z0.im;
    for (std::size_t k = 1; k < m; ++k) {
        const Cx zk = load(z, k);
        const Cx zc = conj(load(z, m - k));
        const Cx even = scale(0.5f, zk + zc);
        const Cx odd = timesI(-1.0f, scale(0.5f, zk - zc));  // (zk − zc) / 2i
        const Cx x = even + load(splitTwiddles_.data(), k) * odd;
        // For N = 32, bin 1 goes to floats 2 and 3 when ordered, and to 1 and 2 in the internal
        // layout, where R(16) takes float 31.
        const std::size_t at = ordered ? 2 * k : 2 * k - 1;
        out[at] = x.re;
        out[at + 1] = x.im;
    }
}

void Pffft::backward(std::span<const float> input, std::span<float> output, bool ordered) {
    checkBuffers(input, output);
    if (type_ == FftType::Complex) {
        runPasses(input.data(), output.data(), scratch_.data(), true);
        return;
    }
    // Rebuild twice the spectrum of the (even, odd) complex sequence, then transform back; the
    // buffer that holds it is the one the first pass does not write.
    const std::size_t m = complexCount_;
    const float* in = input.data();
    const auto bin = [&](std::size_t k) -> Cx {
        // The two real bins have no stored imaginary part. Both are needed for k = 0, which is
        // paired with bin m.
        if (k == 0) return {in[0], 0.0f};
        if (k == m) return {in[ordered ? 1 : size_ - 1], 0.0f};
        const std::size_t at = ordered ? 2 * k : 2 * k - 1;
        return {in[at], in[at + 1]};
    };
    // With an odd number of stages the first pass writes the output, so z is the scratch buffer;
    // with an even number it is the other way round.
    float* z = stages_.size() % 2 == 1 ? scratch_.data() : output.data();
    for (std::size_t k = 0; k < m; ++k) {
        const Cx xk = bin(k);
        const Cx xc = conj(bin(m - k));
        const Cx w = conj(load(splitTwiddles_.data(), k));
        // The factors 0.5 of the forward step are left out, so z is doubled. Together with the
        // gain of N/2 from the unscaled passes this gives the factor N. For R(0) = 4 and R(N/2) =
        // 2, value 0 becomes (6, 2), twice (3, 1).
        store(z, k, (xk + xc) + timesI(1.0f, w * (xk - xc)));
    }
    runPasses(z, output.data(), scratch_.data(), true);
}

void Pffft::convolveAccumulate(std::span<const float> a, std::span<const float> b, std::span<float> ab,
                               float scaling) const {
    const std::size_t count = floatCount();
    if (a.size() < count || b.size() < count || ab.size() < count) {
        fatal("index out of range: spectra of " + std::to_string(count) + " floats expected");
    }
    std::size_t first = 0;
    std::size_t pairs = size_;
    if (type_ == FftType::Real) {
        // In the internal layout the first and last floats are separate real bins, not halves of a
        // complex one. Spectra in the ordered layout would be paired wrongly here.
        ab[0] += scaling * (a[0] * b[0]);
        ab[count - 1] += scaling * (a[count - 1] * b[count - 1]);
        first = 1;
        // For N = 32 this leaves 15 complex bins in floats 1 to 30.
        pairs = size_ / 2 - 1;
    }
    for (std::size_t k = 0; k < pairs; ++k) {
        const std::size_t i = first + 2 * k;
        // The four factors are read before ab is written, so the first update cannot disturb the
        // second even if ab is the same array as a or b.
        const float ar = a[i];
        const float ai = a[i + 1];
        const float br = b[i];
        const float bi = b[i + 1];
        ab[i] += scaling * (ar * br - ai * bi);
        ab[i + 1] += scaling * (ai * br + ar * bi);
    }
}

}  // namespace tevrin

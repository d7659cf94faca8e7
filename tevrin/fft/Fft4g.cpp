/*
 * Computes real Fourier transforms in place by treating n floats as n/2 complex values. The
 * constructor builds the twiddle table and the swap list; rdft then reorders, runs the complex
 * passes and splits the result into the real spectrum, and irdft undoes these steps from the other
 * end. The transforms just read the tables, which have to match n.
 */
#include "tevrin/fft/Fft4g.hpp"

#include "tevrin/base/Check.hpp"
#include "tevrin/fft/OouraStages.hpp"

#include <cmath>
#include <string>

namespace tevrin {
namespace ooura {

// For n = 16 there are 8 complex values and 3 index bits: 1 pairs with 4 and 3 with 6, giving
// float offsets 2, 8, 6, 12. For n = 2 or 4 the list is empty.
std::vector<std::uint32_t> bitReversalSwaps(std::size_t n) {
    std::vector<std::uint32_t> swaps;
    const std::size_t count = n / 2;  // complex values
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < count) ++bits;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t r = 0;
        for (std::size_t b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
        // Takes each pair once and skips indices that are their own reversal; without this test a
        // second swap would undo the first.
        if (i < r) {
            swaps.push_back(static_cast<std::uint32_t>(2 * i));
            swaps.push_back(static_cast<std::uint32_t>(2 * r));
        }
    }
    return swaps;
}

// For n = 8 the twiddle half stays zero and the split half holds cos(π/4) and half of it.
std::vector<float> makeTables(std::size_t n) {
    constexpr float kQuarterPi = 0.7853982f;
    std::vector<float> table(n / 2, 0.0f);
    float* w = table.data();
    const std::size_t nw = n / 4;
    if (nw > 2) {
        const std::size_t nwh = nw / 2;
        const float delta = kQuarterPi / static_cast<float>(nwh);
        w[0] = 1.0f;
        w[1] = 0.0f;
        w[nwh] = std::cos(delta * static_cast<float>(nwh));
        w[nwh + 1] = w[nwh];
        if (nwh > 2) {
            for (std::size_t j = 2; j < nwh; j += 2) {
                const float x = std::cos(delta * static_cast<float>(j));
                const float y = std::sin(delta * static_cast<float>(j));
                w[j] = x;
                w[j + 1] = y;
                // The mirrored entry has the complementary angle, so sine and cosine trade places.
                // With nw = 8, j = 2 fills w[2], w[3] and, swapped, w[6], w[7].
                w[nw - j] = y;
                w[nw - j + 1] = x;
            }
            const std::vector<std::uint32_t> swaps = bitReversalSwaps(nw);
            // Reordering has to wait until the loop has filled the table in natural order.
            bitReverse(w, swaps);
        }
    }
    float* c = table.data() + nw;
    const std::size_t nc = n / 4;
    if (nc > 1) {
        const std::size_t nch = nc / 2;
        const float delta = kQuarterPi / static_cast<float>(nch);
        c[0] = std::cos(delta * static_cast<float>(nch));
        c[nch] = 0.5f * c[0];
        for (std::size_t j = 1; j < nch; ++j) {
            c[j] = 0.5f * std::cos(delta * static_cast<float>(j));
            c[nc - j] = 0.5f * std::sin(delta * static_cast<float>(j));
        }
    }
    return table;
}

}  // namespace ooura

Fft4g::Fft4g(std::size_t n) : n_(n) {
    // Tested first because 0 would pass the power-of-two test below.
    if (n < 2) fatal("FFT size must be >= 2, got " + std::to_string(n));
    if ((n & (n - 1)) != 0) fatal("FFT size must be a power of 2, got " + std::to_string(n));
    table_ = ooura::makeTables(n);
    swaps_ = ooura::bitReversalSwaps(n);
}

void Fft4g::checkLength(std::span<float> a) const {
    if (a.size() != n_) fatal("input length must be " + std::to_string(n_));
}

void Fft4g::rdft(std::span<float> a) const {
    checkLength(a);
    float* p = a.data();
    const std::size_t nq = n_ / 4;
    if (n_ > 4) {
        ooura::bitReverse(p, swaps_);
        ooura::complexTransform<false>(p, n_, table_.data());
        ooura::splitForward(p, n_, nq, table_.data() + nq);
    } else if (n_ == 4) {
        ooura::complexTransform<false>(p, n_, table_.data());
    }
    // The first pair holds the sums over even and odd samples; their sum is R(0) and their
    // difference R(n/2). For n = 2, {3, 1} becomes {4, 2}.
    const float difference = p[0] - p[1];
    p[0] += p[1];
    p[1] = difference;
}

void Fft4g::irdft(std::span<float> a) const {
    checkLength(a);
    float* p = a.data();
    const std::size_t nq = n_ / 4;
    // Undoes the last step of rdft: {4, 2} gives p[1] = 1, then p[0] = 4 - 1 = 3. p[1] has to be
    // computed first, as p[0] is derived from it.
    p[1] = 0.5f * (p[0] - p[1]);
    p[0] -= p[1];
    if (n_ > 4) {
        ooura::splitBackward(p, n_, nq, table_.data() + nq);
        ooura::bitReverse(p, swaps_);
        ooura::complexTransform<true>(p, n_, table_.data());
    } else if (n_ == 4) {
        // Two complex values need just a sum and a difference, the same in both directions, so the
        // forward version serves here.
        ooura::complexTransform<false>(p, n_, table_.data());
    }
}

}  // namespace tevrin

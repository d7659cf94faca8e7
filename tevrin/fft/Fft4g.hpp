#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tevrin {

// Real Fourier transform of one power-of-two length n ≥ 2, in Ooura's packed layout:
// a[0] = R(0), a[1] = R(n/2), a[2k] = R(k) = Σ x(j)·cos(2πjk/n), a[2k+1] = I(k) = Σ x(j)·sin(2πjk/n)
// (the negated imaginary part of the usual forward transform). Neither direction scales:
// irdft(rdft(x)) = (n/2)·x. Tables are built once; transforms allocate nothing and leave the
// object unchanged, so one engine may serve several threads.
class Fft4g {
public:
    // Stops the process when n < 2 or n is not a power of two.
    explicit Fft4g(std::size_t n);

    std::size_t size() const { return n_; }

    // In place; a must hold exactly n floats.
    void rdft(std::span<float> a) const;
    void irdft(std::span<float> a) const;

private:
    void checkLength(std::span<float> a) const;

    std::size_t n_;
    std::vector<float> table_;          // n/4 complex-pass twiddles, then n/4 split weights
    std::vector<std::uint32_t> swaps_;  // float offsets of the bit-reversal swaps, two by two
};

namespace ooura {
// The bit-reversal swaps for the complex pairs of an array of n floats, and the two tables of
// an n-point transform; shared with the fixed 128-point transform's table check.
std::vector<std::uint32_t> bitReversalSwaps(std::size_t n);
std::vector<float> makeTables(std::size_t n);
}  // namespace ooura

}  // namespace tevrin

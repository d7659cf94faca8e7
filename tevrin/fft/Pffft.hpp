#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tevrin {

enum class FftType : std::uint8_t { Real = 0, Complex = 1 };

// "Real" or "Complex".
std::string_view toString(FftType type);

// Fourier transform of one size N = 2^a·3^b·5^c and one type, in the usual sign convention
// (forward multiplies by e^(−2πijk/N)), unscaled in both directions: backward(forward(x)) = N·x.
// Real spectra come in two layouts: internal R(0), Re X(1), Im X(1), …, Im X(N/2−1), R(N/2), and
// ordered R(0), R(N/2), Re X(1), Im X(1), …; complex data is interleaved (Re, Im) in natural
// order. A transform needs exclusive use of the object (it works in its scratch buffer).
class Pffft {
public:
    // Real transforms need N ≥ 32, even; complex ones N ≥ 16 and a multiple of 4. Anything else
    // stops the process with "invalid FFT size N for Real" (or "Complex").
    Pffft(std::size_t size, FftType type);

    std::size_t size() const { return size_; }
    FftType type() const { return type_; }

    // A zero-filled array of the transform's float count (N real, 2N complex).
    std::vector<float> createBuffer() const;

    // input holds at least the float count, output exactly the float count; they are distinct.
    // `ordered` selects the real spectrum layout and is ignored for complex transforms.
    void forward(std::span<const float> input, std::span<float> output, bool ordered);
    void backward(std::span<const float> input, std::span<float> output, bool ordered);

    // ab += scaling·(a·b) bin by bin on spectra in internal (real) or natural (complex) order;
    // real bins 0 and N/2 multiply as reals.
    void convolveAccumulate(std::span<const float> a, std::span<const float> b, std::span<float> ab,
                            float scaling) const;

private:
    struct Stage {
        std::size_t radix;
        std::size_t span;           // length of the transforms this stage combines
        std::size_t twiddleOffset;  // floats into twiddles_
    };

    std::size_t floatCount() const { return type_ == FftType::Real ? size_ : 2 * size_; }
    void checkBuffers(std::span<const float> input, std::span<float> output) const;
    // The complex passes over complexCount_ points; the last one writes into target.
    void runPasses(const float* input, float* target, float* other, bool backward) const;

    std::size_t size_;
    FftType type_;
    std::size_t complexCount_;
    std::vector<Stage> stages_;
    std::vector<float> twiddles_;       // per stage: W_L^(r·j) for j < span, r = 1 … radix−1
    std::vector<float> splitTwiddles_;  // real only: e^(−2πik/N) for k < N/2
    std::vector<float> scratch_;
};

}  // namespace tevrin

#pragma once
// Forward DFT of real input of one even length, unscaled (X[k] = Σ x[n]·e^(−2πikn/N)), giving the
// bins 0 … N/2 that determine the rest; about half the work of the complex transform of the same
// length. Powers of two by a radix-4 transform of half the length, other lengths by KissFFT.
#include <cstddef>
#include <memory>

namespace platform::vdsp {

class RealDFTSetup {
public:
    // None for a length that is 0 or odd.
    static std::unique_ptr<RealDFTSetup> createForward(std::size_t length);
    ~RealDFTSetup();
    RealDFTSetup(const RealDFTSetup&) = delete;
    RealDFTSetup& operator=(const RealDFTSetup&) = delete;

    std::size_t length() const { return length_; }
    std::size_t binCount() const { return length_ / 2 + 1; }
    // Reads `length` values and writes binCount() values to each output. Not for concurrent use of
    // one setup (shared scratch).
    void execute(const float* in, float* outReal, float* outImag);

private:
    struct Plan;
    explicit RealDFTSetup(std::unique_ptr<Plan> plan);

    std::unique_ptr<Plan> plan_;
    std::size_t length_;
};

}  // namespace platform::vdsp

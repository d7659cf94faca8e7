#pragma once
// Forward complex DFT of one length over split real and imaginary arrays, unscaled
// (X[k] = Σ x[n]·e^(−2πikn/N)), computed by KissFFT. Every length from 1 on has a setup.
#include <cstddef>
#include <memory>

namespace platform::vdsp {

class DFTSetup {
public:
    // None for length 0.
    static std::unique_ptr<DFTSetup> createForward(std::size_t length);
    ~DFTSetup();
    DFTSetup(const DFTSetup&) = delete;
    DFTSetup& operator=(const DFTSetup&) = delete;

    std::size_t length() const { return length_; }
    // Reads `length` values from each input and writes `length` values to each output. The
    // outputs may alias the inputs. Not for concurrent use of one setup (shared scratch).
    void execute(const float* inReal, const float* inImag, float* outReal, float* outImag);

private:
    struct Plan;
    explicit DFTSetup(std::unique_ptr<Plan> plan);

    std::unique_ptr<Plan> plan_;
    std::size_t length_;
};

}  // namespace platform::vdsp

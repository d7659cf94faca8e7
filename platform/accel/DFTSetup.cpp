/*
 * Runs KissFFT's interleaved complex transform over split arrays. createForward builds the state
 * and both buffers once for a length; execute copies in, transforms and copies out through them.
 */
#include "platform/accel/DFTSetup.hpp"

#include <climits>
#include <kissfft/kiss_fft.h>
#include <vector>

namespace platform::vdsp {

struct DFTSetup::Plan {
    std::size_t length = 0;
    kiss_fft_cfg state = nullptr;
    std::vector<kiss_fft_cpx> in;
    std::vector<kiss_fft_cpx> out;
    ~Plan() {
        if (state) kiss_fft_free(state);
    }
};

std::unique_ptr<DFTSetup> DFTSetup::createForward(std::size_t length) {
    if (length == 0 || length > static_cast<std::size_t>(INT_MAX)) return nullptr;
    auto plan = std::make_unique<Plan>();
    plan->length = length;
    plan->state = kiss_fft_alloc(static_cast<int>(length), 0, nullptr, nullptr);
    if (!plan->state) return nullptr;
    plan->in.resize(length);
    plan->out.resize(length);
    return std::unique_ptr<DFTSetup>(new DFTSetup(std::move(plan)));
}

// plan_ is declared before length_, so it is initialised first; length_ must read the member,
// since the parameter has already been moved from.
DFTSetup::DFTSetup(std::unique_ptr<Plan> plan) : plan_(std::move(plan)), length_(plan_->length) {}

DFTSetup::~DFTSetup() = default;

void DFTSetup::execute(const float* inReal, const float* inImag, float* outReal, float* outImag) {
    std::vector<kiss_fft_cpx>& in = plan_->in;
    std::vector<kiss_fft_cpx>& out = plan_->out;
    // All inputs are copied before any output is written, which is what lets the outputs alias
    // them.
    for (std::size_t i = 0; i < length_; ++i) in[i] = kiss_fft_cpx{inReal[i], inImag[i]};
    kiss_fft(plan_->state, in.data(), out.data());
    for (std::size_t i = 0; i < length_; ++i) {
        outReal[i] = out[i].r;
        outImag[i] = out[i].i;
    }
}

}  // namespace platform::vdsp

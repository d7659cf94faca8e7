#include "platform/accel/RealDFTSetup.hpp"

#include <climits>
#include <kissfft/kiss_fftr.h>
#include <vector>

namespace platform::vdsp {

struct RealDFTSetup::Plan {
    std::size_t length = 0;
    kiss_fftr_cfg state = nullptr;
    std::vector<kiss_fft_cpx> out;
    ~Plan() {
        if (state) kiss_fftr_free(state);
    }
};

std::unique_ptr<RealDFTSetup> RealDFTSetup::createForward(std::size_t length) {
    if (length == 0 || length % 2 != 0 || length > static_cast<std::size_t>(INT_MAX)) return nullptr;
    auto plan = std::make_unique<Plan>();
    plan->length = length;
    plan->state = kiss_fftr_alloc(static_cast<int>(length), 0, nullptr, nullptr);
    if (!plan->state) return nullptr;
    plan->out.resize(length / 2 + 1);
    return std::unique_ptr<RealDFTSetup>(new RealDFTSetup(std::move(plan)));
}

RealDFTSetup::RealDFTSetup(std::unique_ptr<Plan> plan) : plan_(std::move(plan)), length_(plan_->length) {}

RealDFTSetup::~RealDFTSetup() = default;

void RealDFTSetup::execute(const float* in, float* outReal, float* outImag) {
    std::vector<kiss_fft_cpx>& out = plan_->out;
    kiss_fftr(plan_->state, in, out.data());
    for (std::size_t k = 0; k < out.size(); ++k) {
        outReal[k] = out[k].r;
        outImag[k] = out[k].i;
    }
}

}  // namespace platform::vdsp

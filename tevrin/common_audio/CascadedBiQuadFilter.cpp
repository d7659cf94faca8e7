#include "tevrin/common_audio/CascadedBiQuadFilter.hpp"

#include "tevrin/base/Check.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace tevrin {
namespace {

// The recurrence from the oldest term on, each step one fused multiply-add.
void runSection(BiQuad& s, const float* x, float* y, std::size_t n) {
    const BiQuadCoefficients& c = s.coefficients;
    for (std::size_t i = 0; i < n; ++i) {
        const float input = x[i];
        float t = -c.a2 * s.y2;
        t = std::fma(-c.a1, s.y1, t);
        t = std::fma(c.b2, s.x2, t);
        t = std::fma(c.b1, s.x1, t);
        const float output = std::fma(c.b0, input, t);
        s.x2 = s.x1;
        s.x1 = input;
        s.y2 = s.y1;
        s.y1 = output;
        y[i] = output;
    }
}

}  // namespace

CascadedBiQuadFilter::CascadedBiQuadFilter(std::span<const BiQuadCoefficients> sections) {
    sections_.reserve(sections.size());
    for (const BiQuadCoefficients& c : sections) sections_.push_back(BiQuad{.coefficients = c});
}

void CascadedBiQuadFilter::process(std::span<const float> x, std::span<float> y) {
    if (x.size() != y.size()) {
        fatal("length mismatch: input " + std::to_string(x.size()) + ", output " + std::to_string(y.size()));
    }
    if (sections_.empty()) {
        if (x.data() != y.data()) std::copy(x.begin(), x.end(), y.begin());
        return;
    }
    runSection(sections_[0], x.data(), y.data(), x.size());
    for (std::size_t k = 1; k < sections_.size(); ++k) {
        runSection(sections_[k], y.data(), y.data(), y.size());
    }
}

}  // namespace tevrin

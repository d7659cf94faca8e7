#include "tevrin/common_audio/CascadedBiQuadFilter.hpp"

#include "tevrin/base/Check.hpp"
#include "tevrin/common_audio/FlushSubnormal.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace tevrin {
namespace {

// The recurrence from the oldest term on, each step one fused multiply-add. Inlined into each
// runner so that every one compiles std::fma for its own instruction set; the state lives in
// locals over the run, since y may alias the section and would force a reload per sample.
[[gnu::always_inline]] inline void runSectionBody(BiQuad& s, const float* x, float* y, std::size_t n) {
    const float a1 = -s.coefficients.a1;
    const float a2 = -s.coefficients.a2;
    const float b0 = s.coefficients.b0;
    const float b1 = s.coefficients.b1;
    const float b2 = s.coefficients.b2;
    float x1 = s.x1;
    float x2 = s.x2;
    float y1 = s.y1;
    float y2 = s.y2;
    for (std::size_t i = 0; i < n; ++i) {
        const float input = x[i];
        float t = a2 * y2;
        t = std::fma(a1, y1, t);
        t = std::fma(b2, x2, t);
        t = std::fma(b1, x1, t);
        const float output = std::fma(b0, input, t);
        x2 = x1;
        x1 = input;
        y2 = y1;
        y1 = output;
        y[i] = output;
    }
    s.x1 = x1;
    s.x2 = x2;
    s.y1 = y1;
    s.y2 = y2;
}

using SectionRunner = void (*)(BiQuad&, const float*, float*, std::size_t);

void runSectionPortable(BiQuad& s, const float* x, float* y, std::size_t n) { runSectionBody(s, x, y, n); }

#if defined(__GNUC__) && defined(__x86_64__)
// Baseline x86-64 has no fused multiply-add, so std::fma there is a library call per step. The
// instruction rounds the fused result exactly as the library does: outputs are bit-identical.
[[gnu::target("fma")]] void runSectionFma(BiQuad& s, const float* x, float* y, std::size_t n) {
    runSectionBody(s, x, y, n);
}

SectionRunner pickRunner() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") ? runSectionFma : runSectionPortable;
}
#else
SectionRunner pickRunner() { return runSectionPortable; }
#endif

SectionRunner sectionRunner() {
    static const SectionRunner runner = pickRunner();
    return runner;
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
    const SectionRunner runSection = sectionRunner();
    runSection(sections_[0], x.data(), y.data(), x.size());
    for (std::size_t k = 1; k < sections_.size(); ++k) {
        runSection(sections_[k], y.data(), y.data(), y.size());
    }
}

void CascadedBiQuadFilter::flushSubnormalState() {
    const bool allTiny = std::all_of(sections_.begin(), sections_.end(), [](const BiQuad& s) {
        return belowFlushLevel(s.x1) && belowFlushLevel(s.x2) && belowFlushLevel(s.y1) && belowFlushLevel(s.y2);
    });
    if (!allTiny) return;
    for (BiQuad& s : sections_) {
        s.x1 = s.x2 = s.y1 = s.y2 = 0.0f;
    }
}

}  // namespace tevrin

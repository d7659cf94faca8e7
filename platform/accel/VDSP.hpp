#pragma once
// Vector operations named after their vDSP originals: plain loops, single precision, no fused
// multiply-add, results in a fixed order so that they are the same on every run.
#include <cstddef>

namespace platform::vdsp {

// c[i] = 0
void vclr(float* c, std::size_t n);
// c[i] = a[i] + b[i]
void vadd(const float* a, const float* b, float* c, std::size_t n);
// c[i] = a[i] * b[i]
void vmul(const float* a, const float* b, float* c, std::size_t n);
// c[i] = a[i] * b
void vsmul(const float* a, float b, float* c, std::size_t n);
// c[i] = a[i] / b
void vsdiv(const float* a, float b, float* c, std::size_t n);
// d[i] = a[i] * b + c[i]  (rounded twice, never fused)
void vsma(const float* a, float b, const float* c, float* d, std::size_t n);
// e[i] = a[i] * b[i] + c[i] * d[i]  (each product rounded, then the sum; never fused)
void vmma(const float* a, const float* b, const float* c, const float* d, float* e, std::size_t n);
// d[i] = a[i] * b + c  (rounded twice, never fused)
void vsmsa(const float* a, float b, float c, float* d, std::size_t n);
// d[i] = a[i] clamped to [low, high]; NaN stays NaN, as the comparisons never hold for it.
void vclip(const float* a, float low, float high, float* d, std::size_t n);
// c[i] = a[i] * a[i]
void vsq(const float* a, float* c, std::size_t n);
// Σ a[i] · b[i], summed from the first element on; 0 for no elements.
float dotpr(const float* a, const float* b, std::size_t n);
// Σ a[i]², summed from the first element on; 0 for no elements.
float svesq(const float* a, std::size_t n);
// Σ a[i], summed from the first element on; 0 for no elements.
float sve(const float* a, std::size_t n);
// The largest |a[i]|; 0 for no elements.
float maxmgv(const float* a, std::size_t n);
// The largest a[i] and the lowest index holding it. The scan starts from −∞ and moves only on a
// strictly greater value, so NaN never wins and a row with nothing above −∞ (or no elements) gives
// index 0 and value −∞.
struct MaxWithIndex {
    float value;
    std::size_t index;
};
MaxWithIndex maxvi(const float* a, std::size_t n);
// √(Σ a[i]² / n), summed from the first element on; 0 for no elements.
float rmsqv(const float* a, std::size_t n);
// C (m × n) = A (m × p) · B (p × n), all row-major. Each element is summed over p in order.
void mmul(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t p);
// C (m × n) = Aᵀ, A being n × m, both row-major: c[i·n + j] = a[j·m + i]. A and C must not overlap.
void mtrans(const float* a, float* c, std::size_t m, std::size_t n);

}  // namespace platform::vdsp

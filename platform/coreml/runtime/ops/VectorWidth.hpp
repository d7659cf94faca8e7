#pragma once
// The vector units the element-wise passes (the activations and exponentials, softmax along the last axis)
// are compiled for besides the baseline. A pass runs the widest one the processor has, chosen once per call
// so that every thread of the call runs the same code. Every width gives the same bits: no fused
// multiply-add (contraction is off), lanes that sum are merged in one fixed order, NaNs of unlike bits
// never meet in one addition or product (which of them comes out depends on the order of its operands,
// which the compiler picks per width), and a NaN comes out quiet where any width's instruction quiets it.
#include <cstdint>
#include <vector>

namespace coreml::runtime::kernels {

enum class VectorWidth : uint8_t { baseline, avx2, avx512 };

// The width the passes use now: the widest this processor runs, or the one a ForceVectorWidth sets.
VectorWidth vectorWidth();

// ---- test hooks ----
// The widths this processor runs, narrowest first.
std::vector<VectorWidth> runnableVectorWidths();
// While one exists, every pass uses `width` (one of runnableVectorWidths), on every thread.
class ForceVectorWidth {
public:
    explicit ForceVectorWidth(VectorWidth width);
    ~ForceVectorWidth();
    ForceVectorWidth(const ForceVectorWidth&) = delete;
    ForceVectorWidth& operator=(const ForceVectorWidth&) = delete;

private:
    int previous_;
};

}  // namespace coreml::runtime::kernels

// The float matrix product of this runtime on processors with 512-bit vectors: operands packed into
// panels that a register-tiled kernel reads in order. Every element of C is summed along k in the same
// order (blocks of k in turn, each from its first index), whatever rows and columns a call covers, so
// that a product cut into calls any way has the same bits as one call.
#pragma once

#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include <cstdint>

namespace coreml::runtime::kernels {

// The steps of k summed from zero in turn: a product cut along k at multiples of this, its blocks of k
// added in order (`accumulate` below), has the bits of one call.
constexpr int64_t kPackedDepthStep = 256;

// Where the float products of the process run: the packed product where this processor has 512-bit
// vectors, else the matrix library (`chosen`, the default); or the matrix library on every processor
// (`matrixLibrary`), as one without those vectors runs them. The two sum in other orders and so differ
// in their last bits: a host that holds results to those of processors of both kinds installs
// `matrixLibrary`. Process-wide, from the next product on; installing `chosen` restores the default.
enum class ProductKernel : uint8_t { chosen, matrixLibrary };
void installProductKernel(ProductKernel kernel);

// Whether this processor runs the packed product, and `chosen` is installed.
bool packedProductRuns();

// A (m × k) packed as the products below read it, into the calling thread's scratch (valid until its next
// product), its panels cut into at most `parts` ranges (runParts), as many as the copy's size warrants: for
// the parts of a product cut by columns, which would otherwise each pack all of A again.
const float* packedRows(GemmOperand a, int64_t m, int64_t k, int64_t parts);

// C (m × n, leading dimension ldc) = A (m × k) · B (k × n) on the calling thread; m, n, k above zero. A as
// it is stored, or as packedRows packed it. `accumulate`: A and B are a later block of k (cut at a multiple
// of kPackedDepthStep), its sums added to those C holds of the blocks before.
void packedProduct(int64_t m, int64_t n, int64_t k, GemmOperand a, GemmOperand b, float* c, int64_t ldc,
                   bool accumulate = false);
void packedProduct(int64_t m, int64_t n, int64_t k, const float* a, GemmOperand b, float* c, int64_t ldc,
                   bool accumulate = false);

// C (m × (end − first)) = A (m × k, as packedRows packed it) · W[first, end)ᵀ for steps [k0, k0 + k) of a
// compressed W: a strip of W's rows expanded into the thread's scratch at a time, the bits of packedProduct
// on W's expanded floats. `accumulate` as for packedProduct, k0 a multiple of kPackedDepthStep.
void packedCompressedProduct(int64_t m, int64_t k, const float* a, const CompressedMatrix& w, int64_t first,
                             int64_t end, float* c, int64_t ldc, int64_t k0 = 0, bool accumulate = false);

}  // namespace coreml::runtime::kernels

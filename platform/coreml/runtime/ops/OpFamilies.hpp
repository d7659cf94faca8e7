#pragma once
// The registration function of each op family; builtinOps() calls them all.
#include "platform/coreml/runtime/OpRegistry.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace coreml::runtime {

void registerConstantOps(OpRegistry& registry);       // cast, identity
void registerStateOps(OpRegistry& registry);          // read_state, write_state, coreml_update_state, slice_update
void registerBinaryOps(OpRegistry& registry);         // element-wise binary ops, select
void registerUnaryOps(OpRegistry& registry);          // element-wise unary ops and activations
void registerActivationOps(OpRegistry& registry);     // prelu, softplus_parametric, gelu, softmax
void registerMatrixOps(OpRegistry& registry);         // linear, matmul
void registerNormalisationOps(OpRegistry& registry);  // layer_norm and the channel norms
void registerReductionOps(OpRegistry& registry);      // reduce_*
void registerLayoutOps(OpRegistry& registry);         // reshape … slice_by_size, shape
void registerRearrangeOps(OpRegistry& registry);      // reverse … pad, depth_to_space …, sliding_windows
void registerEinsumOps(OpRegistry& registry);         // einsum
void registerIndexingOps(OpRegistry& registry);       // gathers and scatters
void registerCreationOps(OpRegistry& registry);       // fill, range_1d, one_hot, cumsum, band_part, topk, argsort, …
void registerConvolutionOps(OpRegistry& registry);    // conv, conv_transpose, pools, upsampling
void registerDecompressionOps(OpRegistry& registry);  // constexpr_* (weight decompression, run at load)
// A constexpr_blockwise_shift_scale whose result only linear reads, as its weight, its data given as an
// input whose weight blob the interpreter left undecoded (`bytes`, kept alive by `owner`): checked as its
// fold would be, then kept compressed over the stored codes (CompressedMatrix.hpp). nullopt where it is
// folded after all: codes other than 8- and 4-bit integers, a rank other than 2, a shape whose rows a
// product expands at once exceed a thread's scratch (kernels::compressedProductFits), or offsets that
// float cannot hold exactly.
std::optional<Value> keepBlockwiseCompressed(const LoadContext& ctx, std::shared_ptr<const void> owner,
                                             const uint8_t* bytes);
void registerQuantizationOps(OpRegistry& registry);  // quantize, dequantize
void registerRecurrentOps(OpRegistry& registry);     // lstm, gru, rnn
void registerAttentionOps(OpRegistry& registry);     // scaled_dot_product_attention
void registerControlFlowOps(OpRegistry& registry);   // cond, while_loop

}  // namespace coreml::runtime

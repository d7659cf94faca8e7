#pragma once
// The arithmetic the StyleTTS2 pipeline does on the CPU between its Core ML stages. Feature tensors
// are flat row-major float arrays with their sizes beside them; a channels × frames array holds
// each channel's frames contiguously. Sizes that do not match their arrays, negative counts and
// dimensions beyond 32 bits raise std::invalid_argument: the pipeline derives every size from the
// arrays themselves, so such a call is a fault of the caller.
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vocalith::StyleTTS2GlueOps {

// "[1, 12]": a shape as the error messages write it.
std::string shapeText(const std::vector<int64_t>& shape);

// Frames per token from duration logits [1, T, C]: the sum over C of the logistic of each logit, in
// float32 and column order, rounded half away from zero, at least 1. StyleTTS2Error
// invalidTensorShape ("duration_logits", "[1, T, C]") for another shape, inferenceFailed
// ("duration_logits", "non-finite duration logits") when a sum is not a number.
std::vector<int> roundDurations(const coreml::MLMultiArray& logits);

struct Alignment {
    std::vector<float> matrix;  // T rows of totalFrames columns
    int64_t totalFrames = 0;
};
// The hard token-to-frame alignment: row t holds 1.0 over its own run of durations[t] frames.
Alignment buildAlignmentMatrix(const std::vector<int>& durations);

// features (channels × realN) · alignment (realN × totalFrames): channels × totalFrames.
std::vector<float> matmulAligned(const std::vector<float>& features, int64_t channels, int64_t realN,
                                 const std::vector<float>& alignment, int64_t totalFrames);

// The product with the hard alignment of `durations` (realN of them) taken by gathering: each
// token's column repeated over its frames, plus 0 as the product adds (−0.0 comes out +0.0). Equal
// to matmulAligned for finite features, without its realN × frames matrix.
std::vector<float> expandAligned(const std::vector<float>& features, int64_t channels, int64_t realN,
                                 const std::vector<int>& durations);

// rows × cols to cols × rows.
std::vector<float> transposeLast2D(const std::vector<float>& values, int64_t rows, int64_t cols);

// Each channel's row one frame later: its first frame repeated, its last dropped.
std::vector<float> hifiganShift(const std::vector<float>& values, int64_t channels, int64_t frames);

struct BlendedStyle {
    std::vector<float> ref128;  // alpha of the predicted first half, 1 − alpha of the reference's
    std::vector<float> s128;    // beta of the predicted second half, 1 − beta of the reference's
};
// Both styles of styleDim (256) values.
BlendedStyle blendStyle(const std::vector<float>& sPred256, const std::vector<float>& refS256, float alpha, float beta);

}  // namespace vocalith::StyleTTS2GlueOps

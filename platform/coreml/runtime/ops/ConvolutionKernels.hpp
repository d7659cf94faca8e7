#pragma once
// Convolutions, pooling, upsampling and the channel normalisations over dense row-major float buffers
// laid out [N, C, *spatial]. One to three spatial dimensions are held as three, the missing leading ones
// of length 1, so that each computation is one loop nest. Shapes, padding and lengths come from the
// shape functions here; a computation assumes geometry that passed them.
#include "platform/coreml/runtime/Shapes.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace coreml::runtime::kernels {

constexpr int kMaxSpatialRank = 3;
using Spatial = std::array<int64_t, kMaxSpatialRank>;

// Where padding goes: `same` puts the odd element after, `sameLower` before; `custom` takes the pads given.
enum class PadType : uint8_t { valid, same, sameLower, custom };

struct Padding {
    int64_t before = 0;
    int64_t after = 0;
};

// The padding of one spatial dimension of a convolution or pool of input length `in`, effective kernel
// length `kernelSpan` ((K − 1)·dilation + 1) and `stride`; `custom` is used only for PadType::custom.
Padding convPadding(PadType type, int64_t in, int64_t kernelSpan, int64_t stride, Padding custom);
// ⌊(in + before + after − kernelSpan)/stride⌋ + 1; fails when it is below 1.
int64_t convOutputLength(int64_t in, Padding padding, int64_t kernelSpan, int64_t stride);
// The output length of a pool in ceil mode: the last window is kept unless there is padding and it
// would start at or beyond in + before.
int64_t poolCeilOutputLength(int64_t in, Padding padding, int64_t kernel, int64_t stride);

// Everything the loops need; spatial arrays hold the last three dimensions (leading ones 1, 0 pads).
struct ConvGeometry {
    int64_t batch = 1;
    int64_t inChannels = 1;
    int64_t outChannels = 1;
    int64_t groups = 1;
    Spatial in{1, 1, 1};
    Spatial kernel{1, 1, 1};
    Spatial out{1, 1, 1};
    Spatial stride{1, 1, 1};
    Spatial dilation{1, 1, 1};
    Spatial padBefore{0, 0, 0};
};

// y[n, co, o] = bias[co] + Σ_{ci in co's group, k} x[n, ci, o·s + k·d − before]·w[co, ci − group start, k],
// positions outside x reading 0. weight [Cout, Cin/groups, *K]; bias [Cout] or null.
void convFloat(const float* x, const float* weight, const float* bias, const ConvGeometry& g, float* out);
// Each input position scatters x[n, ci, i]·w[ci, co − group start, k] into position i·s + k·d − before
// of y (dropped outside it); then bias. weight [Cin, Cout/groups, *K]; bias [Cout] or null.
void convTransposeFloat(const float* x, const float* weight, const float* bias, const ConvGeometry& g, float* out);

enum class PoolOp : uint8_t { max, average, averageOfRealPositions, l2 };

struct PoolGeometry {
    int64_t planes = 1;  // N·C
    Spatial in{1, 1, 1};
    Spatial kernel{1, 1, 1};
    Spatial out{1, 1, 1};
    Spatial stride{1, 1, 1};
    Spatial padBefore{0, 0, 0};
    Spatial padAfter{0, 0, 0};
};

// Windows of each plane: max over the real positions, the sum over the positions inside the padded input
// divided by their count (`average`) or by the count of real ones (`averageOfRealPositions`), or √Σx² of
// the real ones. A window that holds no position of the kind its result counts yields 0.
void poolFloat(PoolOp op, const float* x, const PoolGeometry& g, float* out);

// Each of `planes` planes [h, w] resized to [outH, outW]: nearest source ⌊dst·h/outH⌋.
void upsampleNearestFloat(const float* x, int64_t planes, int64_t h, int64_t w, int64_t outH, int64_t outW, float* out);
// Source coordinate per axis: alignCorners dst·(n − 1)/(outN − 1); halfPixel (dst + 0.5)·n/outN − 0.5;
// asymmetric dst·n/outN; clamped to [0, n − 1] and interpolated linearly between its two neighbours.
enum class BilinearCoordinates : uint8_t { alignCorners, halfPixel, asymmetric };
void upsampleBilinearFloat(const float* x, int64_t planes, int64_t h, int64_t w, int64_t outH, int64_t outW,
                           BilinearCoordinates coordinates, float* out);

// ---- channel normalisations over x [N, C, *D] ----
// γ(x − μ)/√(σ² + ε) + β per channel; gamma and beta may be null.
void batchNorm(const float* x, const Shape& xShape, const float* mean, const float* variance, const float* gamma,
               const float* beta, float epsilon, float* out);
// Mean and biased variance over the spatial dimensions of each (n, c), in two passes.
void instanceNorm(const float* x, const Shape& xShape, const float* gamma, const float* beta, float epsilon,
                  float* out);
// x/√(Σx² + ε) with the sum over the last three dimensions, for each index of the leading ones.
void l2Norm(const float* x, const Shape& xShape, float epsilon, float* out);
// x/(k + α/size·Σx²)^β over the channels c − ⌊size/2⌋ … c + ⌊(size − 1)/2⌋ that exist.
void localResponseNorm(const float* x, const Shape& xShape, int64_t size, float alpha, float beta, float k, float* out);

}  // namespace coreml::runtime::kernels

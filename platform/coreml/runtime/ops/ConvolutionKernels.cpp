// Convolutions (on the matrix library where the products are wide enough), pooling and upsampling over
// three spatial dimensions. Sums accumulate in fp32; each output's sum runs in an order fixed by the geometry
// alone, so results do not depend on threads.
#include "platform/coreml/runtime/ops/ConvolutionKernels.hpp"

#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace coreml::runtime::kernels {

namespace {

int64_t convSpatialCount(const Spatial& s) { return s[0] * s[1] * s[2]; }

// Source index and weight of the upper neighbour for each destination index along one axis.
struct UpsampleTap {
    // Both neighbours are valid source indices in [0, n − 1], so the resampling loop reads them
    // without any bounds test. At the last source index they coincide and the fraction is 0.
    int64_t lower = 0;
    int64_t upper = 0;
    float fraction = 0.0f;
};

// Runs once per axis, in double, so that the per-pixel loop only looks values up. For n = 2, outN
// = 4 and halfPixel the coordinates are −0.25, 0.25, 0.75 and 1.25; clamping makes them 0, 0.25,
// 0.75 and 1, and the last one gets lower = upper = 1.
std::vector<UpsampleTap> upsampleTaps(int64_t n, int64_t outN, BilinearCoordinates coordinates) {
    std::vector<UpsampleTap> taps(static_cast<size_t>(outN));
    const double ratio = static_cast<double>(n) / static_cast<double>(outN);
    for (int64_t d = 0; d < outN; ++d) {
        double c = 0.0;
        switch (coordinates) {
            case BilinearCoordinates::alignCorners:
                // A single output would divide by outN − 1 = 0, so it takes source index 0
                // instead.
                c = outN > 1 ? static_cast<double>(d) * static_cast<double>(n - 1) / static_cast<double>(outN - 1)
                             : 0.0;
                break;
            case BilinearCoordinates::halfPixel: c = (static_cast<double>(d) + 0.5) * ratio - 0.5; break;
            case BilinearCoordinates::asymmetric: c = static_cast<double>(d) * ratio; break;
        }
        // halfPixel yields coordinates below 0 and above n − 1 at the edges when enlarging. The
        // clamp has to come before the floor, or `lower` would index outside the source; it also
        // needs n to be at least 1 for its bounds to be in order.
        c = std::clamp(c, 0.0, static_cast<double>(n - 1));
        UpsampleTap& tap = taps[static_cast<size_t>(d)];
        tap.lower = static_cast<int64_t>(std::floor(c));
        tap.upper = std::min(tap.lower + 1, n - 1);
        tap.fraction = static_cast<float>(c - static_cast<double>(tap.lower));
    }
    return taps;
}

}  // namespace

Padding convPadding(PadType type, int64_t in, int64_t kernelSpan, int64_t stride, Padding custom) {
    switch (type) {
        case PadType::valid: return {};
        case PadType::custom: return custom;
        case PadType::same:
        case PadType::sameLower: {
            // The output length is ⌈in/stride⌉, and the total padding is what the last window
            // lacks. With in = 5, kernelSpan = 4 and stride = 2, outLength is 3 and total is 2·2 +
            // 4 − 5 = 3, split as {1, 2} for `same` and {2, 1} for `sameLower`.
            const int64_t outLength = (in + stride - 1) / stride;
            // A stride longer than the kernel can make the need negative: in = 5, kernelSpan = 1,
            // stride = 3 gives 3 + 1 − 5 = −1, which has to count as no padding.
            const int64_t total = std::max<int64_t>(0, (outLength - 1) * stride + kernelSpan - in);
            const int64_t smaller = total / 2;
            return type == PadType::same ? Padding{smaller, total - smaller} : Padding{total - smaller, smaller};
        }
    }
    return {};
}

int64_t convOutputLength(int64_t in, Padding padding, int64_t kernelSpan, int64_t stride) {
    const int64_t padded = in + padding.before + padding.after;
    // This test has to come before the division, which truncates towards zero: a padded length of
    // 3 with a span of 4 and stride 2 would give −1/2 + 1 = 1, an output that looks valid.
    if (padded < kernelSpan)
        failMalformed("a kernel spanning " + std::to_string(kernelSpan) + " is longer than the padded input of " +
                      std::to_string(padded));
    return (padded - kernelSpan) / stride + 1;
}

int64_t poolCeilOutputLength(int64_t in, Padding padding, int64_t kernel, int64_t stride) {
    const int64_t padded = in + padding.before + padding.after;
    if (padded < kernel)
        failMalformed("a window of " + std::to_string(kernel) + " is longer than the padded input of " +
                      std::to_string(padded));
    // Rounds the division up, then drops a last window that would start in the trailing padding.
    // For in = 4, pads 1 and 1, kernel 2 and stride 3, the padded length is 6 and the first result
    // is 3; the third window would start at 6, not below in + before = 5, so the length becomes 2.
    int64_t length = (padded - kernel + stride - 1) / stride + 1;
    // Without padding the last window is kept even when it starts past the input (unlike PyTorch).
    if (padding.before + padding.after > 0 && (length - 1) * stride >= in + padding.before) --length;
    // With non-negative lengths and pads this needs the decrement above to take 1 to 0, which
    // happens when in + before is 0: an empty input padded only after.
    if (length < 1) failMalformed("no window of " + std::to_string(kernel) + " starts inside the input");
    return length;
}

namespace {

// The indices p in [0, count) whose position p·stride + offset lies in [0, length): the outputs a kernel
// tap reaches in a convolution, or the inputs that reach the output in a transposed one.
struct ConvTapRange {
    int64_t first = 0;
    int64_t end = 0;
};

// Solves the bounds once per tap and axis, so the loops over outputs need no test per element.
// With offset = −1, stride = 2, length = 5 and count = 3 the result is [1, 3): p = 1 and 2 read
// positions 1 and 3, while p = 0 would read −1.
ConvTapRange convTapRange(int64_t offset, int64_t stride, int64_t length, int64_t count) {
    const int64_t first = offset >= 0 ? 0 : (-offset + stride - 1) / stride;
    const int64_t last = length - 1 - offset;  // p·stride ≤ last
    // The negative case is separate because division truncates towards zero: last = −1 with stride
    // 2 would give 0 + 1 and let in an output that reads past the end.
    const int64_t end = last < 0 ? 0 : std::min(count, last / stride + 1);
    // A tap that reaches nothing comes back with end equal to first, so the caller's loops simply
    // do not run.
    return {first, std::max(first, end)};
}

}  // namespace

namespace {

// Output channels of one (batch, channel) plane by direct loops: each kernel tap at a time over the outputs
// it reaches, so the innermost loop runs along a row (contiguous when the stride is 1); every output sums its
// terms in the order (ci, k). For groups of one input channel (depthwise), whose products are too thin for
// a matrix library.
void convPlaneDirect(const float* x, const float* weight, const float* bias, const ConvGeometry& g, int64_t n,
                     int64_t co, float* out) {
    const int64_t inGroup = g.inChannels / g.groups;
    const int64_t outGroup = g.outChannels / g.groups;
    const int64_t inPlane = convSpatialCount(g.in);
    const int64_t outPlane = convSpatialCount(g.out);
    const int64_t kernelPlane = convSpatialCount(g.kernel);
    const int64_t group = co / outGroup;
    // The input is offset by the group, but the weight by the full output channel `co`, because
    // the weight layout [Cout, Cin/groups, *K] has no group axis of its own.
    const float* xGroup = x + (n * g.inChannels + group * inGroup) * inPlane;
    const float* wOut = weight + co * inGroup * kernelPlane;
    float* y = out + (n * g.outChannels + co) * outPlane;
    std::fill(y, y + outPlane, 0.0f);
    for (int64_t ci = 0; ci < inGroup; ++ci) {
        const float* xc = xGroup + ci * inPlane;
        const float* wc = wOut + ci * kernelPlane;
        for (int64_t k0 = 0; k0 < g.kernel[0]; ++k0) {
            // Along each axis output o reads input o·stride + off. The offset is fixed per tap,
            // which lets the three ranges be found independently, each outside the loops it
            // bounds.
            const int64_t off0 = k0 * g.dilation[0] - g.padBefore[0];
            const ConvTapRange r0 = convTapRange(off0, g.stride[0], g.in[0], g.out[0]);
            for (int64_t k1 = 0; k1 < g.kernel[1]; ++k1) {
                const int64_t off1 = k1 * g.dilation[1] - g.padBefore[1];
                const ConvTapRange r1 = convTapRange(off1, g.stride[1], g.in[1], g.out[1]);
                for (int64_t k2 = 0; k2 < g.kernel[2]; ++k2) {
                    const int64_t off2 = k2 * g.dilation[2] - g.padBefore[2];
                    const ConvTapRange r2 = convTapRange(off2, g.stride[2], g.in[2], g.out[2]);
                    const float w = wc[(k0 * g.kernel[1] + k1) * g.kernel[2] + k2];
                    for (int64_t o0 = r0.first; o0 < r0.end; ++o0)
                        for (int64_t o1 = r1.first; o1 < r1.end; ++o1) {
                            const int64_t i0 = o0 * g.stride[0] + off0, i1 = o1 * g.stride[1] + off1;
                            const float* xRow = xc + (i0 * g.in[1] + i1) * g.in[2];
                            float* yRow = y + (o0 * g.out[1] + o1) * g.out[2];
                            if (g.stride[2] == 1) {
                                const float* from = xRow + off2;
                                for (int64_t o2 = r2.first; o2 < r2.end; ++o2) yRow[o2] += from[o2] * w;
                            } else {
                                for (int64_t o2 = r2.first; o2 < r2.end; ++o2)
                                    yRow[o2] += xRow[o2 * g.stride[2] + off2] * w;
                            }
                        }
                }
            }
        }
    }
    // Added here because convFloat returns straight after the direct loops, without reaching
    // convAddBias. A bias added in both places would count twice.
    if (bias != nullptr)
        for (int64_t o = 0; o < outPlane; ++o) y[o] += bias[co];
}

// True when the input planes can serve as the matrix operand unchanged. Comparing in with out also
// catches padding after the input, which the geometry does not store: a 1-wide kernel with one
// trailing pad gives out = in + 1. Dilation needs no test, since the only tap index is 0.
bool convIsPointwise(const ConvGeometry& g) {
    for (int d = 0; d < kMaxSpatialRank; ++d)
        if (g.kernel[d] != 1 || g.stride[d] != 1 || g.padBefore[d] != 0 || g.in[d] != g.out[d]) return false;
    return true;
}

// Columns of an im2col tile: a multiple of 64 (the gemm blocks) that keeps `rows` rows within one scratch
// slot, or 0 when even 64 columns would not fit.
int64_t convTileColumns(int64_t rows, int64_t columns) {
    const int64_t fit = kScratchBytesPerSlot / static_cast<int64_t>(sizeof(float)) / std::max<int64_t>(rows, 1);
    // Rounds down to whole blocks: room for 200 columns gives 192, room for 63 gives 0. The return
    // below rounds the wanted columns up, so 100 columns get a tile of 128; a tile can therefore
    // exceed the plane, and callers cap each count by what is left.
    const int64_t tile = fit / 64 * 64;
    if (tile == 0) return 0;
    return std::min(tile, (columns + 63) / 64 * 64);
}

// The output position (o0, o1, o2) of flat index `flat` of an output plane.
Spatial convPosition(const Spatial& out, int64_t flat) {
    // Also used for kernel taps and input positions, with their own extents. For extents {2, 3,
    // 4}, flat 17 gives 17/12 = 1, 17/4 % 3 = 1 and 17 % 4 = 1, and back again 12 + 4 + 1 = 17.
    return {flat / (out[1] * out[2]), flat / out[2] % out[1], flat % out[2]};
}

// Rows (ci, k0, k1, k2) of one group's input, columns the output positions first … first + count − 1: each
// entry the input element that tap reads for that output, or 0 outside the input.
void im2colTile(const float* xGroup, const ConvGeometry& g, int64_t inGroup, int64_t first, int64_t count,
                float* columns) {
    const int64_t inPlane = convSpatialCount(g.in);
    const int64_t kernelPlane = convSpatialCount(g.kernel);
    // Each matrix row is built from the read-only input into its own stretch of `columns`, so rows
    // can be divided among parts without sharing any written element.
    auto fill = [&](int64_t rowBegin, int64_t rowEnd) {
        for (int64_t row = rowBegin; row < rowEnd; ++row) {
            const int64_t ci = row / kernelPlane, tap = row % kernelPlane;
            const Spatial k = convPosition(g.kernel, tap);
            const float* xc = xGroup + ci * inPlane;
            // Rows are packed `count` apart, not a full tile apart, so a shorter last tile stays
            // dense. The gemm call in convFloat passes the same `count` as the row stride and the
            // two must agree.
            float* dst = columns + row * count;
            Spatial o = convPosition(g.out, first);
            // A run of outputs along the last axis reads its input row at one stride, inside between two
            // bounds found once: zeros, a strided copy, zeros (the index arithmetic per element dominated
            // the products of long 1-D convolutions).
            for (int64_t j = 0; j < count;) {
                // A run ends at the end of the output row or of the tile, whichever comes first. A
                // tile may begin in the middle of a row, so the first run can be short too.
                const int64_t run = std::min(count - j, g.out[2] - o[2]);
                const int64_t i0 = o[0] * g.stride[0] + k[0] * g.dilation[0] - g.padBefore[0];
                const int64_t i1 = o[1] * g.stride[1] + k[1] * g.dilation[1] - g.padBefore[1];
                float* d = dst + j;
                // Only o[2] changes within a run, so i0 and i1 hold for all of it; if either lies
                // in the padding, the whole run is zeros.
                if (i0 < 0 || i0 >= g.in[0] || i1 < 0 || i1 >= g.in[1]) {
                    std::fill(d, d + run, 0.0f);
                } else {
                    // `base` is the source index of the run's first output; `low` is the first t
                    // inside the row and `high` the first one past it. With s = 2, base = −3, in =
                    // 5 and run = 6, low is 2 and high is 4, so the run becomes 0, 0, line[1],
                    // line[3], 0, 0.
                    const int64_t s = g.stride[2], base = o[2] * s + k[2] * g.dilation[2] - g.padBefore[2];
                    const int64_t low = std::min(run, base >= 0 ? 0 : (s - 1 - base) / s);
                    // Clamping to [low, run] keeps the three stretches in order, so together they
                    // write every entry of the run once even when no tap falls inside the row.
                    const int64_t high = std::clamp(base >= g.in[2] ? 0 : (g.in[2] - base + s - 1) / s, low, run);
                    const float* line = xc + (i0 * g.in[1] + i1) * g.in[2];
                    // The zeros have to be written out, because the scratch buffer still holds the
                    // previous tile's values.
                    std::fill(d, d + low, 0.0f);
                    if (s == 1) {
                        std::copy(line + base + low, line + base + high, d + low);
                    } else {
                        for (int64_t t = low; t < high; ++t) d[t] = line[base + t * s];
                    }
                    std::fill(d + high, d + run, 0.0f);
                }
                j += run;
                o[2] += run;
                // Carries into the next row, then the next slice, so the position follows the flat
                // index without a division for each run.
                if (o[2] == g.out[2]) {
                    o[2] = 0;
                    if (++o[1] == g.out[1]) {
                        o[1] = 0;
                        ++o[0];
                    }
                }
            }
        }
    };
    const int64_t rows = inGroup * kernelPlane;
    runParts(rows, kernelParts(rows * count, rows), fill);
}

// Planes in ranges of their own, as the product before it ran.
void convAddBias(const float* bias, const ConvGeometry& g, float* out) {
    if (bias == nullptr) return;
    const int64_t outPlane = convSpatialCount(g.out);
    const int64_t planes = g.batch * g.outChannels;
    auto range = [&](int64_t begin, int64_t end) {
        for (int64_t p = begin; p < end; ++p) {
            float* y = out + p * outPlane;
            // Planes are ordered by batch, then channel, so the remainder is the channel: with 4
            // output channels, plane 6 is batch 1, channel 2.
            const float b = bias[p % g.outChannels];
            for (int64_t o = 0; o < outPlane; ++o) y[o] += b;
        }
    };
    runParts(planes, kernelParts(planes * outPlane * kCheapElement, planes), range);
}

}  // namespace

// Pointwise convolutions are one matrix product per (batch, group); others a product per im2col tile of
// bounded size; depthwise ones (and any whose 64 columns would not fit a tile) direct loops, a plane per range.
void convFloat(const float* x, const float* weight, const float* bias, const ConvGeometry& g, float* out) {
    const int64_t inGroup = g.inChannels / g.groups;
    const int64_t outGroup = g.outChannels / g.groups;
    const int64_t inPlane = convSpatialCount(g.in);
    const int64_t outPlane = convSpatialCount(g.out);
    const int64_t kernelPlane = convSpatialCount(g.kernel);
    const int64_t rows = inGroup * kernelPlane;
    // A tile of 0 means two things: no tiling needed for a pointwise convolution, or no room for
    // 64 columns. The branch below tests convIsPointwise again to tell them apart.
    const int64_t tile = convIsPointwise(g) ? 0 : convTileColumns(rows, outPlane);
    // One input channel in a single group is not treated as depthwise, because its product can
    // still have many output channels.
    const bool depthwise = inGroup == 1 && g.groups > 1;
    if (depthwise || (!convIsPointwise(g) && tile == 0)) {
        const int64_t planes = g.batch * g.outChannels;
        auto direct = [&](int64_t first, int64_t end) {
            for (int64_t p = first; p < end; ++p)
                convPlaneDirect(x, weight, bias, g, p / g.outChannels, p % g.outChannels, out);
        };
        // The cost passed is the number of multiply-adds. Each part owns whole output planes, so
        // no two of them add into the same element.
        runParts(planes, kernelParts(planes * outPlane * rows, planes), direct);
        return;
    }
    for (int64_t n = 0; n < g.batch; ++n)
        for (int64_t group = 0; group < g.groups; ++group) {
            const float* xGroup = x + (n * g.inChannels + group * inGroup) * inPlane;
            const float* wGroup = weight + group * outGroup * rows;
            float* yGroup = out + (n * g.outChannels + group * outGroup) * outPlane;
            if (convIsPointwise(g)) {
                // The group's input already is an inGroup × inPlane matrix, and inPlane equals
                // outPlane here, so no im2col copy is made. Nothing on this path clears `out`, so
                // the code relies on gemm overwriting its target.
                gemm(outGroup, outPlane, inGroup, {wGroup, inGroup, false}, {xGroup, inPlane, false}, yGroup, outPlane);
                continue;
            }
            float* columns = threadScratch(ScratchSlot::columns, rows * tile);
            for (int64_t first = 0; first < outPlane; first += tile) {
                const int64_t count = std::min(tile, outPlane - first);
                im2colTile(xGroup, g, inGroup, first, count, columns);
                // Starting at yGroup + first with a row stride of outPlane puts the tile's columns
                // into the matching stretch of each output channel's plane. With outPlane = 150
                // and tile = 64 the counts are 64, 64 and 22.
                gemm(outGroup, count, rows, {wGroup, rows, false}, {columns, count, false}, yGroup + first, outPlane);
            }
        }
    convAddBias(bias, g, out);
}

// Per (batch, group) and tile of input positions: the products of every tap with every input position
// (one gemm into columns (co, k) × positions), then each output channel gathers its taps (col2im), taps
// and positions in a fixed order; channels are spread over threads.
void convTransposeFloat(const float* x, const float* weight, const float* bias, const ConvGeometry& g, float* out) {
    const int64_t inGroup = g.inChannels / g.groups;
    const int64_t outGroup = g.outChannels / g.groups;
    const int64_t inPlane = convSpatialCount(g.in);
    const int64_t outPlane = convSpatialCount(g.out);
    const int64_t kernelPlane = convSpatialCount(g.kernel);
    const int64_t rows = outGroup * kernelPlane;
    // The gather below only adds, and several tiles may add to the same element, so the clearing
    // has to happen once, before them all. Outputs that no tap reaches, as when the stride exceeds
    // the kernel, keep this 0 plus the bias.
    std::fill(out, out + g.batch * g.outChannels * outPlane, 0.0f);
    // Output channels per pass, so that 64 columns of their taps fit one scratch slot.
    const int64_t fitRows = kScratchBytesPerSlot / static_cast<int64_t>(sizeof(float)) / 64;
    // A pass holds whole channels, because the gather needs all the taps of a channel together.
    // The result is 0 when the taps of one channel alone exceed the rows that fit.
    const int64_t channelsPerPass = std::min(outGroup, fitRows / kernelPlane);
    if (channelsPerPass == 0)
        failMalformed("a transposed convolution kernel of " + std::to_string(kernelPlane) +
                      " taps is beyond the tile cap");
    // The pass is sized to leave room for at least 64 columns, so the tile is 0 only when there
    // are no input positions, and then the tile loop does not run.
    const int64_t tile = convTileColumns(channelsPerPass * kernelPlane, inPlane);
    float* columns = threadScratch(ScratchSlot::columns, channelsPerPass * kernelPlane * tile);
    for (int64_t n = 0; n < g.batch; ++n)
        for (int64_t group = 0; group < g.groups; ++group)
            for (int64_t cgFirst = 0; cgFirst < outGroup; cgFirst += channelsPerPass) {
                const int64_t channels = std::min(channelsPerPass, outGroup - cgFirst);
                const float* xGroup = x + (n * g.inChannels + group * inGroup) * inPlane;
                // weight rows ci of this group: [inGroup, outGroup·K], read transposed from column (cgFirst, 0).
                const float* wGroup = weight + group * inGroup * rows + cgFirst * kernelPlane;
                float* yGroup = out + (n * g.outChannels + group * outGroup + cgFirst) * outPlane;
                for (int64_t first = 0; first < inPlane; first += tile) {
                    const int64_t count = std::min(tile, inPlane - first);
                    // Reading the weight transposed makes row (cg, tap), column j of the product
                    // the sum over ci of w[ci, cg, tap]·x[ci, first + j], so the input channels
                    // are already summed before anything is scattered.
                    gemm(channels * kernelPlane, count, inGroup, {wGroup, rows, true}, {xGroup + first, inPlane, false},
                         columns, count);
                    // Work is split by output channel because different taps and positions of one
                    // channel can land on the same output. Whole channels per part avoid shared
                    // writes and keep the order of additions the same for any number of parts.
                    auto gather = [&](int64_t cgBegin, int64_t cgEnd) {
                        for (int64_t cg = cgBegin; cg < cgEnd; ++cg) {
                            float* y = yGroup + cg * outPlane;
                            for (int64_t tap = 0; tap < kernelPlane; ++tap) {
                                const Spatial k = convPosition(g.kernel, tap);
                                const float* from = columns + (cg * kernelPlane + tap) * count;
                                Spatial i = convPosition(g.in, first);
                                for (int64_t j = 0; j < count; ++j) {
                                    // The convolution's index formula with input and output
                                    // exchanged. With stride 2, dilation 1 and padBefore 1, input
                                    // 0 with tap 2 and input 1 with tap 0 both land on output 1,
                                    // while input 0 with tap 0 lands on −1 and is dropped.
                                    const int64_t o0 = i[0] * g.stride[0] + k[0] * g.dilation[0] - g.padBefore[0];
                                    const int64_t o1 = i[1] * g.stride[1] + k[1] * g.dilation[1] - g.padBefore[1];
                                    const int64_t o2 = i[2] * g.stride[2] + k[2] * g.dilation[2] - g.padBefore[2];
                                    if (o0 >= 0 && o0 < g.out[0] && o1 >= 0 && o1 < g.out[1] && o2 >= 0 &&
                                        o2 < g.out[2])
                                        y[(o0 * g.out[1] + o1) * g.out[2] + o2] += from[j];
                                    if (++i[2] == g.in[2]) {
                                        i[2] = 0;
                                        if (++i[1] == g.in[1]) {
                                            i[1] = 0;
                                            ++i[0];
                                        }
                                    }
                                }
                            }
                        }
                    };
                    // The next tile reuses `columns`, so this gather has to finish before the loop
                    // moves on.
                    runParts(channels, kernelParts(channels * kernelPlane * count, channels), gather);
                }
            }
    convAddBias(bias, g, out);
}

void poolFloat(PoolOp op, const float* x, const PoolGeometry& g, float* out) {
    const int64_t inPlane = convSpatialCount(g.in);
    const int64_t outPlane = convSpatialCount(g.out);
    for (int64_t p = 0; p < g.planes; ++p) {
        const float* xp = x + p * inPlane;
        float* y = out + p * outPlane;
        for (int64_t o0 = 0; o0 < g.out[0]; ++o0)
            for (int64_t o1 = 0; o1 < g.out[1]; ++o1)
                for (int64_t o2 = 0; o2 < g.out[2]; ++o2) {
                    const Spatial at{o0, o1, o2};
                    // Per dimension the real positions [lo, hi) and the count inside the padded input.
                    // The padded count is a double: three window lengths of up to 2³¹ overflow 64 bits.
                    Spatial lo{}, hi{};
                    int64_t real = 1;
                    double padded = 1;
                    for (int d = 0; d < kMaxSpatialRank; ++d) {
                        // With in = 4, kernel 3, stride 2 and pads of 1, the first window is [−1,
                        // 2): two real positions but three padded ones, so `average` divides by 3
                        // and `averageOfRealPositions` by 2.
                        const int64_t start = at[d] * g.stride[d] - g.padBefore[d];
                        const int64_t end = start + g.kernel[d];
                        lo[d] = std::max<int64_t>(start, 0);
                        hi[d] = std::min(end, g.in[d]);
                        // Without the floor at 0, negative lengths in two dimensions would
                        // multiply to a positive count for a window that holds nothing.
                        real *= std::max<int64_t>(0, hi[d] - lo[d]);
                        // In ceil mode a window may run past even the trailing padding, and that
                        // part is not counted: in = 5, kernel 2, stride 2 without pads gives a
                        // last window [4, 6) whose count is 1.
                        padded *= static_cast<double>(std::max<int64_t>(
                            0, std::min(end, g.in[d] + g.padAfter[d]) - std::max(start, -g.padBefore[d])));
                    }
                    float result = 0.0f;
                    // A window with no real position keeps the result 0, so neither the −infinity
                    // start value of max nor a division by a zero count reaches the output.
                    if (real > 0) {
                        float acc = op == PoolOp::max ? -std::numeric_limits<float>::infinity() : 0.0f;
                        bool sawNaN = false;
                        for (int64_t i0 = lo[0]; i0 < hi[0]; ++i0)
                            for (int64_t i1 = lo[1]; i1 < hi[1]; ++i1)
                                for (int64_t i2 = lo[2]; i2 < hi[2]; ++i2) {
                                    const float v = xp[(i0 * g.in[1] + i1) * g.in[2] + i2];
                                    if (op == PoolOp::max) {
                                        // std::max(acc, v) returns acc when v is NaN, because the
                                        // comparison is false, so the NaN would vanish. The flag
                                        // carries it to the result.
                                        sawNaN = sawNaN || std::isnan(v);
                                        acc = std::max(acc, v);
                                    } else {
                                        acc += op == PoolOp::l2 ? v * v : v;
                                    }
                                }
                        switch (op) {
                            case PoolOp::max: result = sawNaN ? std::numeric_limits<float>::quiet_NaN() : acc; break;
                            case PoolOp::average: result = static_cast<float>(acc / padded); break;
                            case PoolOp::averageOfRealPositions: result = acc / static_cast<float>(real); break;
                            case PoolOp::l2: result = std::sqrt(acc); break;
                        }
                    }
                    y[(o0 * g.out[1] + o1) * g.out[2] + o2] = result;
                }
    }
}

void upsampleNearestFloat(const float* x, int64_t planes, int64_t h, int64_t w, int64_t outH, int64_t outW,
                          float* out) {
    for (int64_t p = 0; p < planes; ++p) {
        const float* xp = x + p * h * w;
        float* y = out + p * outH * outW;
        for (int64_t r = 0; r < outH; ++r) {
            // Multiplying before dividing gives the exact integer floor; h / outH alone would be 0
            // when enlarging. For h = 3 and outH = 5 the source rows are 0, 0, 1, 1, 2.
            const float* row = xp + (r * h / outH) * w;
            for (int64_t c = 0; c < outW; ++c) y[r * outW + c] = row[c * w / outW];
        }
    }
}

void upsampleBilinearFloat(const float* x, int64_t planes, int64_t h, int64_t w, int64_t outH, int64_t outW,
                           BilinearCoordinates coordinates, float* out) {
    const std::vector<UpsampleTap> rows = upsampleTaps(h, outH, coordinates);
    const std::vector<UpsampleTap> columns = upsampleTaps(w, outW, coordinates);
    for (int64_t p = 0; p < planes; ++p) {
        const float* xp = x + p * h * w;
        float* y = out + p * outH * outW;
        for (int64_t r = 0; r < outH; ++r) {
            const UpsampleTap& rt = rows[static_cast<size_t>(r)];
            const float* top = xp + rt.lower * w;
            const float* bottom = xp + rt.upper * w;
            for (int64_t c = 0; c < outW; ++c) {
                const UpsampleTap& ct = columns[static_cast<size_t>(c)];
                // Interpolates along the two source rows first, then between them. With top values
                // 1 and 3, bottom values 5 and 7, a column fraction of 0.25 and a row fraction of
                // 0.5, upper is 1.5, lower is 5.5 and the output is 3.5.
                const float upper = top[ct.lower] + ct.fraction * (top[ct.upper] - top[ct.lower]);
                const float lower = bottom[ct.lower] + ct.fraction * (bottom[ct.upper] - bottom[ct.lower]);
                y[r * outW + c] = upper + rt.fraction * (lower - upper);
            }
        }
    }
}

// ---- channel normalisations ----

namespace {

struct NormChannelLayout {
    int64_t batch, channels, plane;
};

// The shape needs at least two dimensions. With exactly two the plane is 1; [2, 8, 4, 5] gives
// batch 2, channels 8 and plane 20.
NormChannelLayout normChannelLayout(const Shape& shape) {
    int64_t plane = 1;
    for (size_t d = 2; d < shape.size(); ++d) plane *= shape[d];
    return {shape[0], shape[1], plane};
}

}  // namespace

void batchNorm(const float* x, const Shape& xShape, const float* mean, const float* variance, const float* gamma,
               const float* beta, float epsilon, float* out) {
    const NormChannelLayout l = normChannelLayout(xShape);
    auto planes = [&](int64_t begin, int64_t end) {
        for (int64_t p = begin; p < end; ++p) {
            const int64_t c = p % l.channels;
            // Root and division are done once per plane, leaving a subtract, multiply and add per
            // element. Epsilon sits inside the root, so a positive one keeps a channel of zero
            // variance from dividing by 0.
            const float scale = (gamma != nullptr ? gamma[c] : 1.0f) / std::sqrt(variance[c] + epsilon);
            const float shift = beta != nullptr ? beta[c] : 0.0f;
            const int64_t base = p * l.plane;
            for (int64_t i = 0; i < l.plane; ++i) out[base + i] = (x[base + i] - mean[c]) * scale + shift;
        }
    };
    const int64_t count = l.batch * l.channels;
    runParts(count, kernelParts(count * l.plane, count), planes);
}

void instanceNorm(const float* x, const Shape& xShape, const float* gamma, const float* beta, float epsilon,
                  float* out) {
    const NormChannelLayout l = normChannelLayout(xShape);
    const auto count = static_cast<float>(l.plane);
    auto planes = [&](int64_t begin, int64_t end) {
        for (int64_t p = begin; p < end; ++p) {
            const int64_t c = p % l.channels;
            const int64_t base = p * l.plane;
            float sum = 0.0f;
            for (int64_t i = 0; i < l.plane; ++i) sum += x[base + i];
            const float mean = sum / count;
            float squares = 0.0f;
            // The second pass needs the finished mean. For a plane {1, 3} the mean is 2 and the
            // squares sum to 2, so the variance is 2/2 = 1 and, with epsilon 0 and no gamma or
            // beta, the output is {−1, 1}.
            for (int64_t i = 0; i < l.plane; ++i) squares += (x[base + i] - mean) * (x[base + i] - mean);
            const float scale = (gamma != nullptr ? gamma[c] : 1.0f) / std::sqrt(squares / count + epsilon);
            const float shift = beta != nullptr ? beta[c] : 0.0f;
            for (int64_t i = 0; i < l.plane; ++i) out[base + i] = (x[base + i] - mean) * scale + shift;
        }
    };
    const int64_t planeCount = l.batch * l.channels;
    // The factor 3 stands for the three passes over each plane: sum, squares and output.
    runParts(planeCount, kernelParts(planeCount * l.plane * 3, planeCount), planes);
}

void l2Norm(const float* x, const Shape& xShape, float epsilon, float* out) {
    int64_t inner = 1, outer = 1;
    // Written as d + 3 >= size because size − 3 would wrap around in unsigned arithmetic for fewer
    // than three dimensions. [2, 3, 4, 5] gives outer 2 and inner 60; [4, 5] gives outer 1 and
    // inner 20.
    for (size_t d = 0; d < xShape.size(); ++d) (d + 3 >= xShape.size() ? inner : outer) *= xShape[d];
    for (int64_t b = 0; b < outer; ++b) {
        const float* xb = x + b * inner;
        float squares = 0.0f;
        for (int64_t i = 0; i < inner; ++i) squares += xb[i] * xb[i];
        const float scale = 1.0f / std::sqrt(squares + epsilon);
        for (int64_t i = 0; i < inner; ++i) out[b * inner + i] = xb[i] * scale;
    }
}

void localResponseNorm(const float* x, const Shape& xShape, int64_t size, float alpha, float beta, float k,
                       float* out) {
    const NormChannelLayout l = normChannelLayout(xShape);
    // Divides by the full window size even at the first and last channels, where fewer channels
    // exist to be summed.
    const float perElement = alpha / static_cast<float>(size);
    for (int64_t n = 0; n < l.batch; ++n)
        for (int64_t c = 0; c < l.channels; ++c) {
            // An even size reaches one channel further back than forward: size 4 at c = 3 covers
            // channels 1 to 4, size 5 covers 1 to 5, both cut to the channels that exist.
            const int64_t first = std::max<int64_t>(0, c - size / 2);
            const int64_t last = std::min(l.channels - 1, c + (size - 1) / 2);
            const int64_t base = (n * l.channels + c) * l.plane;
            for (int64_t i = 0; i < l.plane; ++i) {
                float squares = 0.0f;
                for (int64_t j = first; j <= last; ++j) {
                    // Reads neighbouring channels of x after earlier channels of `out` have been
                    // written, so the two buffers must not overlap.
                    const float v = x[(n * l.channels + j) * l.plane + i];
                    squares += v * v;
                }
                out[base + i] = x[base + i] / std::pow(k + perElement * squares, beta);
            }
        }
}

}  // namespace coreml::runtime::kernels

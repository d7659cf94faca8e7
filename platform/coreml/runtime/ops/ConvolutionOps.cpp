// conv, conv_transpose, the pools and the upsampling ops over x [N, C, *spatial]. What is constant
// (strides, pads, groups, kernel sizes, factors) is read and bounded at load; the geometry is computed
// from the actual shapes at each prediction, and already at load where the program fixes them, so that a
// kernel longer than its input or groups that do not divide the channels fail before anything runs.
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/ops/ConvolutionKernels.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace coreml::runtime {
namespace {

using kernels::PadType;
using opsupport::typeName;

// What the constant arguments of a convolution or pool fix, per spatial dimension.
struct ConvSpatialSettings {
    // The strides and dilations hold rank entries each and pads holds twice as many;
    // convSpatialSlot uses rank to place them in the geometry.
    size_t rank = 0;  // spatial dimensions
    PadType padType = PadType::valid;
    // For pools the dilations are all 1, and the pads are all zero unless padType is custom, so
    // readers can index both without asking which op they serve.
    std::vector<int64_t> strides, dilations, pads;  // pads: before₀, after₀, before₁, …
    // A convolution leaves this empty and takes its kernel lengths from the weight's shape
    // instead.
    std::vector<int64_t> kernel;                    // pools only
    int64_t groups = 1;
    bool ceilMode = false;
};

std::string convListText(std::span<const int64_t> values) { return shapeText(values); }

// Tells whether the geometry can be computed at load: a single unknown dimension postpones that
// check to the prediction.
bool convFixedShape(const ValueType& type) {
    for (int64_t d : type.dimensions)
        if (d == kUnknownDimension) return false;
    return true;
}

// Nothing is returned after the last test, so this relies on ctx.fail not coming back.
PadType convPadTypeNamed(const LoadContext& ctx, const std::string& text, bool sameLowerAllowed) {
    if (text == "valid") return PadType::valid;
    if (text == "same") return PadType::same;
    if (text == "custom") return PadType::custom;
    // Convolutions and pools pass sameLowerAllowed as true; conv_transpose passes false and so
    // falls through to the failure below.
    if (text == "same_lower" && sameLowerAllowed) return PadType::sameLower;
    ctx.fail("\"" + text + "\" is no pad_type of this op");
}

// A constant list with one entry per spatial dimension (or two for pads), each in least … 2³¹ − 1;
// `fallback` for every entry when absent.
std::vector<int64_t> convSpatialIntegers(const LoadContext& ctx, std::string_view name, size_t count, int64_t fallback,
                                         int64_t least) {
    // The fallback skips the bounds check below. An absent kernel_sizes therefore comes back as a
    // list of ones, which preparePoolAs has to refuse itself.
    if (!ctx.has(name)) return std::vector<int64_t>(count, fallback);
    std::vector<int64_t> values = ctx.constIntegers(name);
    // With two spatial dimensions, strides need 2 entries and pad needs 4. Later code indexes
    // these lists by dimension without checking their length again.
    if (values.size() != count)
        ctx.fail("the argument \"" + std::string(name) + "\" " + convListText(values) + " needs " +
                 std::to_string(count) + " entries");
    // The upper bound matters as much as the lower one: the geometry multiplies these values by
    // lengths in 64 bits and counts on each factor staying below 2³¹.
    for (int64_t v : values)
        if (v < least || v > kMaxElements)
            ctx.fail("the argument \"" + std::string(name) + "\" " + convListText(values) + " holds " +
                     std::to_string(v) + ", outside " + std::to_string(least) + " … " + std::to_string(kMaxElements));
    return values;
}

// x of fp16 or fp32 with 1 … maxSpatial spatial dimensions after N and C.
const ValueType& convSpatialInput(const LoadContext& ctx, size_t maxSpatial) {
    const ValueType& x = ctx.tensorType("x", {ElementType::fp16, ElementType::fp32});
    // N and C come on top of the spatial dimensions, so a maxSpatial of 2, as l2_pool passes,
    // admits ranks 3 and 4.
    if (x.rank() < 3 || x.rank() > static_cast<int>(maxSpatial) + 2)
        ctx.fail("x " + x.text() + " must have rank 3 to " + std::to_string(maxSpatial + 2));
    opsupport::expectResultElement(ctx, 0, x.element);
    // Only the rank of the declared result is compared; its lengths are left to the geometry.
    if (ctx.result(0).rank() != x.rank()) ctx.fail("it keeps x's rank but declares " + ctx.result(0).text());
    return x;
}

// strides, pad_type, pad (and dilations for convolutions).
ConvSpatialSettings convReadSpatial(const LoadContext& ctx, size_t rank, bool dilations, bool sameLowerAllowed,
                                    std::optional<std::string> padFallback) {
    ConvSpatialSettings s;
    s.rank = rank;
    s.strides = convSpatialIntegers(ctx, "strides", rank, 1, 1);
    // Pools pass false here and get ones, so an op without dilations still has a full list.
    s.dilations = dilations ? convSpatialIntegers(ctx, "dilations", rank, 1, 1) : std::vector<int64_t>(rank, 1);
    // An empty padFallback means the op has no default pad_type. Convolutions pass "valid", pools
    // pass nothing.
    s.padType = convPadTypeNamed(ctx, padFallback ? ctx.constText("pad_type", *padFallback) : ctx.constText("pad_type"),
                                 sameLowerAllowed);
    // Pads are read only for custom padding (converters also write zeros beside other pad types).
    s.pads = s.padType == PadType::custom ? convSpatialIntegers(ctx, "pad", 2 * rank, 0, 0)
                                          : std::vector<int64_t>(2 * rank, 0);
    return s;
}

// A weight or bias: of x's type before iOS 17, of any float type from iOS 17 on (held as float either way).
void expectConvParameterType(const LoadContext& ctx, std::string_view name, const ValueType& x) {
    const ValueType& type = ctx.tensorType(name);
    // An fp16 weight beside an fp32 x passes at opset 17 and fails at opset 16. The same rule
    // serves the bias.
    const bool fits = ctx.opset() >= 17 ? (type.element == ElementType::fp16 || type.element == ElementType::fp32)
                                        : type.element == x.element;
    if (!fits)
        ctx.fail("the argument \"" + std::string(name) + "\" is " + typeName(type.element) + " for x of " +
                 typeName(x.element));
}

// Spatial dimensions are aligned to the end of the geometry's fixed arrays: with rank 1, d = 0
// lands in the last slot; with rank 2, d = 0 and 1 land in the last two. Slots before them keep
// the values the geometry struct starts with.
size_t convSpatialSlot(const ConvSpatialSettings& s, size_t d) { return d + kernels::kMaxSpatialRank - s.rank; }

// The geometry of conv for x and weight [Cout, Cin/groups, *K].
kernels::ConvGeometry convGeometry(const Shape& x, const Shape& w, const ConvSpatialSettings& s) {
    // Checked before w is indexed, since the loop below reads w[d + 2] for every spatial dimension
    // of x.
    if (w.size() != x.size())
        failMalformed("the weight " + shapeText(w) + " must have x's rank " + std::to_string(x.size()));
    kernels::ConvGeometry g;
    g.batch = x[0];
    g.inChannels = x[1];
    g.outChannels = w[0];
    g.groups = s.groups;
    // The groups were bounded to at least 1 at load, so neither remainder divides by zero.
    if (g.inChannels % g.groups != 0 || g.outChannels % g.groups != 0)
        failMalformed(std::to_string(g.groups) + " groups do not divide " + std::to_string(g.inChannels) +
                      " input and " + std::to_string(g.outChannels) + " output channels");
    // Each group sees its own share of the input channels: an x of 6 channels in 2 groups needs a
    // weight whose second dimension is 3.
    if (w[1] * g.groups != g.inChannels)
        failMalformed("the weight " + shapeText(w) + " does not fit x " + shapeText(x) + " in " +
                      std::to_string(g.groups) + " groups");
    for (size_t d = 0; d < s.rank; ++d) {
        const size_t j = convSpatialSlot(s, d);
        g.in[j] = x[d + 2];
        g.kernel[j] = w[d + 2];
        g.stride[j] = s.strides[d];
        g.dilation[j] = s.dilations[d];
        // Must come before the span is computed: a kernel of 0 with dilation 2 would give a span
        // of −1.
        if (g.kernel[j] < 1) failMalformed("the weight " + shapeText(w) + " has an empty kernel");
        // The span is the stretch of input one dilated window covers: a kernel of 3 with dilation
        // 2 reaches over (3 − 1) · 2 + 1 = 5 positions.
        const int64_t span = (g.kernel[j] - 1) * g.dilation[j] + 1;
        const kernels::Padding padding =
            kernels::convPadding(s.padType, g.in[j], span, g.stride[j], {s.pads[2 * d], s.pads[2 * d + 1]});
        // Only the leading pad goes into the geometry; the trailing one has its effect through the
        // output length computed next.
        g.padBefore[j] = padding.before;
        g.out[j] = kernels::convOutputLength(g.in[j], padding, span, g.stride[j]);
    }
    return g;
}

// The geometry of conv_transpose for x and weight [Cin, Cout/groups, *K]; `outputShape` when given.
kernels::ConvGeometry convTransposeGeometry(const Shape& x, const Shape& w, const ConvSpatialSettings& s,
                                            const std::vector<int64_t>* outputShape) {
    if (w.size() != x.size())
        failMalformed("the weight " + shapeText(w) + " must have x's rank " + std::to_string(x.size()));
    kernels::ConvGeometry g;
    g.batch = x[0];
    g.inChannels = x[1];
    g.groups = s.groups;
    // The weight's layout differs from conv's: here the first dimension counts input channels and
    // the second the output channels of one group.
    if (w[0] != g.inChannels)
        failMalformed("the weight " + shapeText(w) + " does not fit x " + shapeText(x) + " (its first dimension is " +
                      "the input channels)");
    if (g.inChannels % g.groups != 0)
        failMalformed(std::to_string(g.groups) + " groups do not divide " + std::to_string(g.inChannels) +
                      " input channels");
    // Multiplying up makes the output channels divisible by the groups by construction, so only
    // the input side needed a check. A second dimension of 4 in 2 groups gives 8.
    g.outChannels = w[1] * g.groups;
    if (outputShape != nullptr) {
        // output_shape covers N and C as well as the spatial lengths. Its size is tested first
        // because the other two tests, and the loop below, index into it.
        if (outputShape->size() != x.size() || (*outputShape)[0] != g.batch || (*outputShape)[1] != g.outChannels)
            failMalformed("output_shape " + shapeText(*outputShape) + " does not fit x " + shapeText(x) +
                          " and the weight " + shapeText(w));
    }
    for (size_t d = 0; d < s.rank; ++d) {
        const size_t j = convSpatialSlot(s, d);
        g.in[j] = x[d + 2];
        g.kernel[j] = w[d + 2];
        g.stride[j] = s.strides[d];
        g.dilation[j] = s.dilations[d];
        if (g.kernel[j] < 1) failMalformed("the weight " + shapeText(w) + " has an empty kernel");
        // An empty input would turn (in − 1) · stride negative and yield a meaningless full
        // length.
        if (g.in[j] < 1) failMalformed("x " + shapeText(x) + " is empty");
        // Every factor is below 2³¹, so the full length fits in 64 bits.
        const int64_t full = (g.in[j] - 1) * g.stride[j] + (g.kernel[j] - 1) * g.dilation[j] + 1;
        int64_t length = full;
        switch (s.padType) {
            case PadType::valid: break;
            case PadType::custom:
                // Pads of a transposed convolution crop the output instead of widening the input:
                // a full length of 9 with pads 1 and 1 leaves 7.
                g.padBefore[j] = s.pads[2 * d];
                length = full - s.pads[2 * d] - s.pads[2 * d + 1];
                break;
            case PadType::same:
            case PadType::sameLower:
                // Here the output is input times stride, whatever the kernel. For 4 inputs at
                // stride 2 with full length 9 that is 8; the surplus of 1 halves to a padBefore of
                // 0, so the extra position comes off the end. If the stride outgrows the span, as
                // with 4 inputs at stride 3 and a kernel of 1, full is 10 against 12 and the
                // maximum keeps padBefore at 0.
                length = g.in[j] * g.stride[j];
                g.padBefore[j] = std::max<int64_t>(0, full - length) / 2;
                break;
        }
        // A given output_shape replaces the derived length, but the bounds check below still
        // applies to it.
        if (outputShape != nullptr) length = (*outputShape)[d + 2];
        // Custom pads can crop away everything: a full length of 3 with pads 2 and 2 would leave
        // −1.
        if (length < 1 || length > kMaxElements)
            failMalformed("an output length of " + std::to_string(length) + " along spatial dimension " +
                          std::to_string(d));
        g.out[j] = length;
    }
    return g;
}

// Reads the lengths back from the slots that convGeometry or convTransposeGeometry filled, so the
// result has x's rank again and not the rank of the fixed arrays.
Shape convOutputShape(const kernels::ConvGeometry& g, const ConvSpatialSettings& s) {
    Shape shape{g.batch, g.outChannels};
    for (size_t d = 0; d < s.rank; ++d) shape.push_back(g.out[convSpatialSlot(s, d)]);
    return shape;
}

// Weight and bias as the kernel takes them: the constant captured at load, else this prediction's value.
struct ConvParameters {
    // At most one of weight and stored is set. With neither, the weight is fetched from the run at
    // each prediction.
    Tensor weight;  // empty when computed or held as stored
    // A constant fp16 weight held as its file stores it, expanded into the calling thread's scratch at
    // each prediction: the same floats as a folded weight, so the same results.
    std::shared_ptr<const CompressedMatrix> stored;
    // An empty tensor is ambiguous by itself; hasBias tells a computed bias from an absent one.
    Tensor bias;  // empty when computed or absent
    bool hasBias = false;
    bool constantWeight() const { return !weight.empty() || stored; }
};

// Shared by conv and conv_transpose. Everything constant is validated and copied into settings and
// parameters here; the returned kernel recomputes the geometry from the actual shapes, charges the
// work, and then calls the float kernel for its direction.
Kernel prepareConvolution(LoadContext& ctx, bool transpose) {
    if (transpose)
        ctx.allowOnly({"x", "weight", "bias", "strides", "pad_type", "pad", "dilations", "groups", "output_shape"});
    else
        ctx.allowOnly({"x", "weight", "bias", "strides", "pad_type", "pad", "dilations", "groups"});
    ctx.expectResults(1);
    const ValueType& x = convSpatialInput(ctx, kernels::kMaxSpatialRank);
    const size_t rank = static_cast<size_t>(x.rank()) - 2;
    ConvSpatialSettings s = convReadSpatial(ctx, rank, true, !transpose, std::string("valid"));
    // The groups are not among what convReadSpatial reads. They must be set before geometryOf
    // below copies s, or it would work with the default of 1.
    s.groups = ctx.constInteger("groups", 1);
    if (s.groups < 1 || s.groups > kMaxElements) ctx.fail("groups " + std::to_string(s.groups) + " is not positive");

    expectConvParameterType(ctx, "weight", x);
    const ValueType& weightType = ctx.tensorType("weight");
    // This compares declared ranks at load; the geometry functions repeat the test on actual
    // shapes.
    if (weightType.rank() != x.rank())
        ctx.fail("the weight " + weightType.text() + " must have x's rank " + std::to_string(x.rank()));
    ConvParameters p;
    // A constant weight stays in compressed form if it comes that way and is expanded per
    // prediction; any other constant is captured as a tensor.
    if (const Value* w = ctx.constant("weight")) {
        if (w->kind() == Value::Kind::compressed)
            p.stored = w->compressedMatrix();
        else
            p.weight = w->tensor();
    }
    // Conditions for a compressed weight to be used: fp16 elements, the declared rank, and an
    // expanded count that expandedWeightFits admits. Failing here avoids finding out in the middle
    // of a prediction.
    if (p.stored &&
        (p.stored->element() != ElementType::fp16 || p.stored->shape().size() != weightType.dimensions.size() ||
         !kernels::expandedWeightFits(p.stored->rows() * p.stored->columns())))
        ctx.fail("the weight is held in a form a convolution cannot read");
    bool dilated = false;
    for (int64_t d : s.dilations) dilated = dilated || d != 1;
    // A computed weight is the restricted case: conv takes it only with dilations of 1, and
    // conv_transpose only from opset 17 on.
    if (!p.constantWeight()) {
        if (!transpose && dilated) ctx.fail("a dilated convolution needs a constant weight");
        if (transpose && ctx.opset() < 17) ctx.fail("the weight must be a constant before iOS 17");
    }
    if (ctx.has("bias")) {
        expectConvParameterType(ctx, "bias", x);
        // Only the rank is tested here; the number of entries has to equal the output channels,
        // which are known once the geometry is.
        if (ctx.tensorType("bias").rank() != 1)
            ctx.fail("the bias " + ctx.tensorType("bias").text() + " is not a list");
        p.hasBias = true;
        if (const Value* b = ctx.constant("bias")) p.bias = b->tensor();
    }
    std::optional<std::vector<int64_t>> outputShape;
    // output_shape has three states: absent, constant (kept in outputShape) and computed (read
    // from the run). The flag separates the last from the first, as outputShape is empty in both.
    const bool outputShapeComputed = transpose && ctx.has("output_shape") && ctx.constant("output_shape") == nullptr;
    if (transpose && ctx.has("output_shape") && !outputShapeComputed) outputShape = ctx.constIntegers("output_shape");
    if (outputShapeComputed && ctx.tensorType("output_shape", {ElementType::int32}).rank() != 1)
        ctx.fail("output_shape must be a list");

    // Where the program fixes the shapes the geometry is checked now.
    const auto geometryOf = [s, transpose](const Shape& xs, const Shape& ws, const std::vector<int64_t>* out) {
        return transpose ? convTransposeGeometry(xs, ws, s, out) : convGeometry(xs, ws, s);
    };
    // The shape of the constant itself is preferred over the declared one, which may contain
    // unknown dimensions and would postpone the check below.
    const Shape weightShape = p.stored           ? p.stored->shape()
                              : p.weight.empty() ? weightType.dimensions
                                                 : p.weight.shape();
    // A computed output_shape also postpones the check, since the lengths it fixes are not known
    // yet.
    if (convFixedShape(x) && !std::count(weightShape.begin(), weightShape.end(), kUnknownDimension) &&
        (!transpose || !outputShapeComputed)) {
        // Mostly called for the failures it raises; of the result, only the output channels are
        // used, to check a constant bias.
        const kernels::ConvGeometry g = geometryOf(x.dimensions, weightShape, outputShape ? &*outputShape : nullptr);
        if (!p.bias.empty() && p.bias.count() != g.outChannels)
            ctx.fail("the bias " + shapeText(p.bias.shape()) + " does not fit " + std::to_string(g.outChannels) +
                     " output channels");
    }
    const ElementType result = x.element;
    // All captures are copies, so the kernel does not depend on the load context or on locals of
    // this function.
    return [s, p, outputShape, outputShapeComputed, geometryOf, transpose, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        // With a compressed weight this refers to the empty p.weight, which is fine only because
        // shape, count and data are all taken from p.stored below.
        const Tensor& weight = p.constantWeight() ? p.weight : run.tensor("weight");
        const Shape& weightShape = p.stored ? p.stored->shape() : weight.shape();
        const int64_t weightCount = p.stored ? p.stored->rows() * p.stored->columns() : weight.count();
        const Tensor* bias = !p.hasBias ? nullptr : p.bias.empty() ? &run.tensor("bias") : &p.bias;
        std::vector<int64_t> computedShape;
        // Kept in a local of the whole call because out points into it until the geometry is
        // computed.
        if (outputShapeComputed) computedShape = run.tensor("output_shape").integers();
        const std::vector<int64_t>* out = outputShapeComputed ? &computedShape : outputShape ? &*outputShape : nullptr;
        const kernels::ConvGeometry g = geometryOf(in.shape(), weightShape, out);
        // Repeats the load check for the cases it had to leave open: a computed bias, or shapes
        // that were not fixed.
        if (bias != nullptr && bias->count() != g.outChannels)
            run.fail("the bias " + shapeText(bias->shape()) + " does not fit " + std::to_string(g.outChannels) +
                     " output channels");
        // Each output element sums its channels' windows; each input element of a transposed one
        // scatters into its outputs' windows: a weight of [C, …] holds count / C of them.
        const Shape shape = convOutputShape(g, s);
        // The lower limit of 1 avoids dividing by zero when there are no channels. A conv weight
        // of [8, 3, 3, 3] holds 216 values, 27 per output element; a transposed weight of [4, 8,
        // 3, 3] holds 288, 72 per input element.
        const int64_t channels = std::max<int64_t>(1, transpose ? g.inChannels : g.outChannels);
        // The work is charged before the output is made and before any weight is expanded, so a
        // refused prediction stops early.
        run.chargeWork(transpose ? in.count() : checkedElementCount(shape), weightCount / channels);
        // A convolution writes every output element; the transposed one adds into zeros.
        Tensor y = transpose ? run.makeOutput(0, result, shape) : run.makeOutputToOverwrite(0, result, shape);
        const float* b = bias != nullptr ? bias->f32() : nullptr;
        const float* w = nullptr;
        if (p.stored) {
            // Room for rows × columns floats, the same count that expandedWeightFits was asked
            // about at load.
            float* expanded = kernels::threadScratch(kernels::ScratchSlot::expandedWeights, weightCount);
            p.stored->expandRows(0, p.stored->rows(), expanded);
            w = expanded;
        } else {
            w = weight.f32();
        }
        // Both kernels read and write floats, also where x and the result are declared fp16.
        if (transpose)
            kernels::convTransposeFloat(in.f32(), w, b, g, y.f32());
        else
            kernels::convFloat(in.f32(), w, b, g, y.f32());
        run.setOutput(0, std::move(y));
    };
}

Kernel prepareConv(LoadContext& ctx) { return prepareConvolution(ctx, false); }
Kernel prepareConvTranspose(LoadContext& ctx) { return prepareConvolution(ctx, true); }

// ---- pools ----

kernels::PoolGeometry poolGeometry(const Shape& x, const ConvSpatialSettings& s) {
    kernels::PoolGeometry g;
    // Pooling never mixes channels, so batch and channels fold into one count: an x of [2, 3, 8,
    // 8] is 6 independent planes.
    g.planes = x[0] * x[1];
    for (size_t d = 0; d < s.rank; ++d) {
        const size_t j = convSpatialSlot(s, d);
        g.in[j] = x[d + 2];
        g.kernel[j] = s.kernel[d];
        g.stride[j] = s.strides[d];
        // Pools have no dilation, so the kernel length itself serves as the span.
        const kernels::Padding padding =
            kernels::convPadding(s.padType, g.in[j], g.kernel[j], g.stride[j], {s.pads[2 * d], s.pads[2 * d + 1]});
        g.padBefore[j] = padding.before;
        // Both pads are handed on here, whereas the convolution geometry carries only the leading
        // one.
        g.padAfter[j] = padding.after;
        // The two differ when the stride does not divide evenly: length 6, kernel 3 and stride 2
        // without pads give (6 − 3) / 2 = 1.5 steps, rounded down to 1 or up to 2.
        g.out[j] = s.ceilMode ? kernels::poolCeilOutputLength(g.in[j], padding, g.kernel[j], g.stride[j])
                              : kernels::convOutputLength(g.in[j], padding, g.kernel[j], g.stride[j]);
    }
    return g;
}

// Shared by the three pools. op selects the accepted arguments first and may change afterwards,
// when an average is asked to leave out padding.
Kernel preparePoolAs(LoadContext& ctx, kernels::PoolOp op) {
    const bool l2 = op == kernels::PoolOp::l2;
    // l2_pool accepts no ceil_mode, so the read of that argument further down yields its default
    // of false.
    if (l2)
        ctx.allowOnly({"x", "kernel_sizes", "strides", "pad_type", "pad"});
    else if (op == kernels::PoolOp::max)
        ctx.allowOnly({"x", "kernel_sizes", "strides", "pad_type", "pad", "ceil_mode"});
    else
        ctx.allowOnly({"x", "kernel_sizes", "strides", "pad_type", "pad", "ceil_mode", "exclude_padding_from_average"});
    ctx.expectResults(1);
    const ValueType& x = convSpatialInput(ctx, l2 ? 2 : kernels::kMaxSpatialRank);
    const size_t rank = static_cast<size_t>(x.rank()) - 2;
    ConvSpatialSettings s = convReadSpatial(ctx, rank, false, true, std::nullopt);
    s.kernel = convSpatialIntegers(ctx, "kernel_sizes", rank, 1, 1);
    // Needed because convSpatialIntegers has already filled in ones for a missing list, which
    // would otherwise pass as a kernel of 1.
    if (!ctx.has("kernel_sizes")) ctx.fail("kernel_sizes is required");
    s.ceilMode = ctx.constBool("ceil_mode", false);
    if (s.ceilMode) {
        if (s.padType != PadType::valid && s.padType != PadType::custom)
            ctx.fail("ceil_mode needs valid or custom padding");
        // For valid padding the pads are all zero and pass; only custom ones can differ.
        for (size_t d = 0; d < rank; ++d)
            if (s.pads[2 * d] != s.pads[2 * d + 1]) ctx.fail("ceil_mode needs the same pad before and after");
    }
    // The flag is read for an average only. It becomes a separate PoolOp, so the kernel needs no
    // extra parameter.
    if (op == kernels::PoolOp::average && ctx.constBool("exclude_padding_from_average", false))
        op = kernels::PoolOp::averageOfRealPositions;
    // The result is dropped: the call is there to fail at load if the fixed shape and the settings
    // do not fit.
    if (convFixedShape(x)) poolGeometry(x.dimensions, s);
    const ElementType result = x.element;
    return [s, op, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        const kernels::PoolGeometry g = poolGeometry(in.shape(), s);
        Shape shape{in.shape()[0], in.shape()[1]};
        for (size_t d = 0; d < s.rank; ++d) shape.push_back(g.out[convSpatialSlot(s, d)]);
        // A window visits at most its kernel's positions within x.
        int64_t window = 1;
        // With padding a kernel can be longer than its input: 5 over a length of 3 counts as 3.
        // The product runs over all slots, so the unused leading ones enter it with the geometry's
        // starting values.
        for (size_t d = 0; d < kernels::kMaxSpatialRank; ++d) window *= std::min(g.kernel[d], g.in[d]);
        run.chargeWork(checkedElementCount(shape), window);
        Tensor y = run.makeOutput(0, result, shape);
        kernels::poolFloat(op, in.f32(), g, y.f32());
        run.setOutput(0, std::move(y));
    };
}

Kernel prepareAvgPool(LoadContext& ctx) { return preparePoolAs(ctx, kernels::PoolOp::average); }
Kernel prepareMaxPool(LoadContext& ctx) { return preparePoolAs(ctx, kernels::PoolOp::max); }
Kernel prepareL2Pool(LoadContext& ctx) { return preparePoolAs(ctx, kernels::PoolOp::l2); }

// ---- upsampling ----

// A scale factor: an int32 or float constant, positive and finite.
double upsampleFactor(const LoadContext& ctx, std::string_view name) {
    // An absent factor leaves that dimension at its length.
    if (!ctx.has(name)) return 1.0;
    const ValueType& type = ctx.tensorType(name, {ElementType::int32, ElementType::fp16, ElementType::fp32});
    if (type.rank() != 0) ctx.fail("the argument \"" + std::string(name) + "\" must be a scalar");
    const double f = ctx.constNumber(name);
    // Written as a negated comparison so that NaN is refused too; f <= 0 would be false for it.
    if (!(f > 0) || !std::isfinite(f)) ctx.fail("the argument \"" + std::string(name) + "\" is not positive");
    return f;
}

// ⌊n·f⌋, at least 1 and within the caps.
int64_t upsampleLength(int64_t n, double f) {
    // Rounds down: 5 scaled by 1.5 is 7.5 and gives 7.
    const double scaled = std::floor(static_cast<double>(n) * f);
    // The test is made on the double, before the cast, because converting a value outside the
    // range of int64_t is undefined. An empty dimension gives 0 and is refused, as is 3 scaled by
    // 0.25.
    if (scaled < 1 || scaled > static_cast<double>(kMaxElements))
        failMalformed("scaling " + std::to_string(n) + " by " + std::to_string(f) + " gives no length within the caps");
    return static_cast<int64_t>(scaled);
}

struct UpsampleSettings {
    double height = 1, width = 1;
    bool bilinear = false;
    // Read only when bilinear is set; nearest neighbour ignores it.
    kernels::BilinearCoordinates coordinates = kernels::BilinearCoordinates::alignCorners;
};

// Serves both upsampling ops. The last two dimensions are height and width, and whatever precedes
// them is treated as a stack of planes, so ranks above 4 work as well.
Kernel prepareUpsample(LoadContext& ctx, bool bilinear) {
    if (!bilinear)
        ctx.allowOnly({"x", "scale_factor_height", "scale_factor_width"});
    else if (ctx.opset() >= 16)
        ctx.allowOnly({"x", "scale_factor_height", "scale_factor_width", "align_corners", "half_pixel_centers"});
    else
        ctx.allowOnly({"x", "scale_factor_height", "scale_factor_width", "align_corners"});
    ctx.expectResults(1);
    const ValueType& x = ctx.tensorType("x", {ElementType::fp16, ElementType::fp32});
    if (x.rank() < 3) ctx.fail("x " + x.text() + " must have rank 3 or more");
    opsupport::expectResultElement(ctx, 0, x.element);
    if (ctx.result(0).rank() != x.rank()) ctx.fail("it keeps x's rank but declares " + ctx.result(0).text());
    UpsampleSettings u;
    u.bilinear = bilinear;
    u.height = upsampleFactor(ctx, "scale_factor_height");
    u.width = upsampleFactor(ctx, "scale_factor_width");
    if (bilinear) {
        const bool alignCorners = ctx.constBool("align_corners", true);
        // The default follows align_corners: with that set to false and nothing else given, opset
        // 16 and later use half-pixel centres, while opset 15 uses the asymmetric mapping.
        const bool halfPixel = ctx.opset() >= 16 && ctx.constBool("half_pixel_centers", !alignCorners);
        // As align_corners defaults to true, asking for half_pixel_centers without turning it off
        // fails here too.
        if (alignCorners && halfPixel) ctx.fail("align_corners and half_pixel_centers exclude each other");
        u.coordinates = alignCorners ? kernels::BilinearCoordinates::alignCorners
                        : halfPixel  ? kernels::BilinearCoordinates::halfPixel
                                     : kernels::BilinearCoordinates::asymmetric;
    }
    const size_t rank = static_cast<size_t>(x.rank());
    // Height and width are checked separately, so one known length is tested at load even if the
    // other is not. The last dimension takes the width factor.
    for (size_t d = rank - 2; d < rank; ++d)
        if (x.dimensions[d] != kUnknownDimension) upsampleLength(x.dimensions[d], d + 1 == rank ? u.width : u.height);
    const ElementType result = x.element;
    return [u, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        // Starts as a copy of x's shape, so the leading dimensions carry over and only the last
        // two are replaced.
        Shape shape = in.shape();
        const size_t rank = shape.size();
        // Loading refused a lower rank; saying so here lets the compiler see the indices below in range.
        if (rank < 3) run.fail("x has rank " + std::to_string(rank) + ", below 3");
        // The input lengths are saved before shape is overwritten, since the kernels need both
        // sizes.
        const int64_t h = shape[rank - 2], w = shape[rank - 1];
        shape[rank - 2] = upsampleLength(h, u.height);
        shape[rank - 1] = upsampleLength(w, u.width);
        Tensor y = run.makeOutput(0, result, shape);
        // An x of [2, 3, 4, 5] has 120 elements in planes of 20, hence 6 planes. The zero test
        // keeps the division defined without leaning on the length checks above.
        const int64_t planes = h * w == 0 ? 0 : in.count() / (h * w);
        if (u.bilinear)
            kernels::upsampleBilinearFloat(in.f32(), planes, h, w, shape[rank - 2], shape[rank - 1], u.coordinates,
                                           y.f32());
        else
            kernels::upsampleNearestFloat(in.f32(), planes, h, w, shape[rank - 2], shape[rank - 1], y.f32());
        run.setOutput(0, std::move(y));
    };
}

Kernel prepareUpsampleNearest(LoadContext& ctx) { return prepareUpsample(ctx, false); }
Kernel prepareUpsampleBilinear(LoadContext& ctx) { return prepareUpsample(ctx, true); }

}  // namespace

// The prepare functions are local to this file, so the registry entries made here are the way to
// reach them.
void registerConvolutionOps(OpRegistry& registry) {
    registry.add("conv", 15, prepareConv);
    registry.add("conv_transpose", 15, prepareConvTranspose);
    registry.add("avg_pool", 15, prepareAvgPool);
    registry.add("max_pool", 15, prepareMaxPool);
    registry.add("l2_pool", 15, prepareL2Pool);
    registry.add("upsample_nearest_neighbor", 15, prepareUpsampleNearest);
    registry.add("upsample_bilinear", 15, prepareUpsampleBilinear);
}

}  // namespace coreml::runtime

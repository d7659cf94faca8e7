// Layout ops that rearrange elements: reverse, reverse_sequence, tile, pad, flatten2d (a view),
// depth_to_space, space_to_depth, pixel_shuffle and sliding_windows. Parameters that are constant are
// checked at load against x's declared shape as far as it is known; every shape is checked again at
// prediction, before its result is allocated.
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/ops/Kernels.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"
#include "platform/coreml/runtime/ops/RearrangeKernels.hpp"

#include <optional>

namespace coreml::runtime {
namespace {

using opsupport::expectIndexVector;
using opsupport::expectResultRank;
using opsupport::layoutInput;

// x's declared shape when every dimension is fixed, for checks that can be made at load.
std::optional<Shape> rearrangeFixedShape(const ValueType& x) {
    // One unknown dimension gives up the whole shape, and the checks that need it wait for the
    // prediction.
    for (int64_t d : x.dimensions)
        if (d == kUnknownDimension) return std::nullopt;
    return Shape(x.dimensions.begin(), x.dimensions.end());
}

// Runs a shape check at load, when the shape is known there: its failure is the op's, of its own kind (a
// malformed program, or a limit of this runtime).
template <class Check>
void rearrangeCheckAtLoad(const ValueType& x, Check check) {
    // The check runs before this returns, so callers may capture locals by reference. Whatever
    // shape it returns is dropped; only its failure counts.
    if (const std::optional<Shape> shape = rearrangeFixedShape(x)) check(*shape);
}

// The byte cap Tensor::make applies at prediction, applied at load to a result known there.
void rearrangeCheckBytes(const Shape& shape, ElementType type) {
    // Every element that is not boolean takes 4 bytes, fp16 and the 8-bit integers included.
    const int64_t bytes = storageOf(type) == Storage::boolean ? 1 : 4;
    // Dividing the cap, rather than multiplying the count, leaves nothing to overflow.
    if (checkedElementCount(shape) > kMaxTensorBytes / bytes)
        failBeyondLimit("a result of shape " + shapeText(shape) + " exceeds this runtime's limit of 4 GiB");
}

// The output takes the element type of the input, so the kernels can copy raw bytes without
// converting. Callers pass a shape that has been checked, as this allocates for it.
Tensor rearrangedOutput(RunContext& run, const Tensor& in, Shape shape) {
    return run.makeOutput(0, in.type(), std::move(shape));
}

// The axes are constants, resolved once at load. The result has x's shape, so there is no size to
// check at either time.
Kernel prepareReverse(LoadContext& ctx) {
    const ValueType& x = layoutInput(ctx, {"x", "axes"});
    expectResultRank(ctx, 0, x.rank());
    std::vector<int64_t> axes;
    if (ctx.has("axes"))
        axes = kernels::normaliseAxes(ctx.constIntegers("axes"), x.rank());
    else
        for (int64_t d = 0; d < x.rank(); ++d) axes.push_back(d);
    // Captured by value, as the kernel runs after this function has returned.
    return [axes](RunContext& run) {
        const Tensor& in = run.tensor("x");
        Tensor out = rearrangedOutput(run, in, in.shape());
        kernels::reverse(opsupport::rawElements(in), in.shape(), axes, opsupport::rawElements(out),
                         opsupport::elementBytes(in));
        run.setOutput(0, std::move(out));
    };
}

// The axes are fixed at load, while the lengths may be computed and are read at each prediction.
Kernel prepareReverseSequence(LoadContext& ctx) {
    const ValueType& x = layoutInput(ctx, {"x", "lengths", "seq_axis", "batch_axis"});
    expectResultRank(ctx, 0, x.rank());
    expectIndexVector(ctx, "lengths");
    // Both axes default to 0, so a program that gives neither fails the comparison below; at least
    // one must be given.
    const int64_t seqAxis = normalisedAxis(ctx.constInteger("seq_axis", 0), x.rank());
    const int64_t batchAxis = normalisedAxis(ctx.constInteger("batch_axis", 0), x.rank());
    // With one axis for both, a batch's length would also select the batch: no reading of that is sound.
    if (seqAxis == batchAxis) ctx.fail("seq_axis and batch_axis are both " + std::to_string(seqAxis));
    // Constant lengths against a fixed shape fail the load rather than the first prediction.
    if (const Value* lengths = ctx.constant("lengths"))
        rearrangeCheckAtLoad(x, [&](const Shape& shape) {
            kernels::checkSequenceLengths(shape, lengths->tensor().integers(), seqAxis, batchAxis);
        });
    return [seqAxis, batchAxis](RunContext& run) {
        const Tensor& in = run.tensor("x");
        const std::vector<int64_t> lengths = run.tensor("lengths").integers();
        // reverseSequence makes the same check, but only after the output has been allocated.
        kernels::checkSequenceLengths(in.shape(), lengths, seqAxis, batchAxis);
        Tensor out = rearrangedOutput(run, in, in.shape());
        kernels::reverseSequence(opsupport::rawElements(in), in.shape(), lengths, seqAxis, batchAxis,
                                 opsupport::rawElements(out), opsupport::elementBytes(in));
        run.setOutput(0, std::move(out));
    };
}

Kernel prepareTile(LoadContext& ctx) {
    const ValueType& x = layoutInput(ctx, {"x", "reps"});
    expectResultRank(ctx, 0, x.rank());
    expectIndexVector(ctx, "reps");
    // tileShape limits the number of elements; the byte cap is a further limit that depends on the
    // element type, hence the second check around it.
    if (const Value* reps = ctx.constant("reps"))
        rearrangeCheckAtLoad(x, [&](const Shape& shape) {
            rearrangeCheckBytes(kernels::tileShape(shape, reps->tensor().integers()), x.element);
        });
    // Captures nothing: the repetitions are read from the run whether they are constant or
    // computed.
    return [](RunContext& run) {
        const Tensor& in = run.tensor("x");
        const std::vector<int64_t> reps = run.tensor("reps").integers();
        // tileShape is an argument here, so it fails before anything is allocated.
        Tensor out = rearrangedOutput(run, in, kernels::tileShape(in.shape(), reps));
        kernels::tile(opsupport::rawElements(in), in.shape(), reps, opsupport::rawElements(out),
                      opsupport::elementBytes(in));
        run.setOutput(0, std::move(out));
    };
}

// The mode must be a constant and match one of the names exactly; without one it is `constant`.
kernels::PadMode rearrangePadMode(const LoadContext& ctx) {
    const std::string mode = ctx.constText("mode", "constant");
    if (mode == "constant") return kernels::PadMode::constant;
    if (mode == "reflect") return kernels::PadMode::reflect;
    if (mode == "replicate") return kernels::PadMode::replicate;
    ctx.fail("the pad mode \"" + mode + "\" is none of constant, reflect, replicate");
}

// Pads either come as a constant, which may cover only the last dimensions of x, or are computed,
// and must then cover them all. The elements are floats only, as padFloat writes a float constant
// and reads x as floats.
Kernel preparePad(LoadContext& ctx) {
    ctx.allowOnly({"x", "pad", "mode", "constant_val"});
    ctx.expectResults(1);
    const ValueType& x = ctx.tensorType("x", {ElementType::fp16, ElementType::fp32});
    opsupport::expectResultElement(ctx, 0, x.element);
    expectResultRank(ctx, 0, x.rank());
    expectIndexVector(ctx, "pad");
    const kernels::PadMode mode = rearrangePadMode(ctx);
    float constant = 0.0f;
    // Accepted in every mode, though padFloat reads it only in the constant one.
    if (ctx.has("constant_val")) {
        opsupport::expectSameElement(ctx, "constant_val", x);
        constant = static_cast<float>(ctx.constNumber("constant_val"));
    }
    const Value* pads = ctx.constant("pad");
    if (pads != nullptr) {
        const std::vector<int64_t> entries = pads->tensor().integers();
        // Needs only x's rank, so it is checked at load even where x has unknown dimensions; the
        // sizes of the pads wait for a fixed shape.
        if (entries.size() % 2 != 0 || entries.size() / 2 > static_cast<size_t>(x.rank()))
            ctx.fail("pad has " + std::to_string(entries.size()) + " entries for x of rank " +
                     std::to_string(x.rank()));
        rearrangeCheckAtLoad(
            x, [&](const Shape& shape) { rearrangeCheckBytes(kernels::padShape(shape, entries, mode), x.element); });
    } else {
        // Computed pads cover every dimension, so that their count is known before they are.
        const int64_t entries = ctx.tensorType("pad").dimensions[0];
        // For x of rank 4 this asks for 8 entries. A count not declared is left to the check at
        // prediction.
        if (entries != kUnknownDimension && entries != 2 * x.rank())
            ctx.fail("a computed pad has " + std::to_string(entries) + " entries for x of rank " +
                     std::to_string(x.rank()));
    }
    // The kernel keeps only which of the two cases applies, as the pads themselves are read from
    // the run.
    const bool computed = pads == nullptr;
    return [mode, constant, computed](RunContext& run) {
        const Tensor& in = run.tensor("x");
        const std::vector<int64_t> pads = run.tensor("pad").integers();
        // padShape alone would take a shorter list as pads of the last dimensions, so the stricter
        // rule for computed pads has to be applied here.
        if (computed && pads.size() != 2 * in.shape().size())
            run.fail("a computed pad has " + std::to_string(pads.size()) + " entries for x of rank " +
                     std::to_string(in.rank()));
        Tensor out = rearrangedOutput(run, in, kernels::padShape(in.shape(), pads, mode));
        // padFloat works out the output shape again from the same pads and mode, so both calls
        // must be given the same ones.
        kernels::padFloat(in.f32(), in.shape(), pads, mode, constant, out.f32());
        run.setOutput(0, std::move(out));
    };
}

Kernel prepareFlatten2d(LoadContext& ctx) {
    const ValueType& x = layoutInput(ctx, {"x", "axis"});
    expectResultRank(ctx, 0, 2);
    const int64_t axis = ctx.constInteger("axis", 1);
    // Allows one more value than an axis of x has: the rank itself, which puts every dimension
    // before the cut.
    if (axis < -x.rank() || axis > x.rank())
        ctx.fail("axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(x.rank()));
    return [axis](RunContext& run) {
        const Tensor& in = run.tensor("x");
        // Both shapes list the elements in the same row-major order, so none is moved and no
        // output is allocated.
        run.setOutput(0, in.reshaped(kernels::flatten2dShape(in.shape(), axis)));
    };
}

// One body for the three block ops. The order is a template argument, so each instance is a plain
// function the registry can hold, and the kernel below uses it without capturing it.
template <kernels::BlockOrder order>
Kernel prepareBlockOp(LoadContext& ctx) {
    // The parameter's name depends on the op, and layoutInput is given just that name beside x.
    const char* parameter = order == kernels::BlockOrder::pixelShuffle ? "upscale_factor" : "block_size";
    const ValueType& x = layoutInput(ctx, {"x", parameter});
    if (x.rank() != 4) ctx.fail("x must have rank 4, not " + x.text());
    expectResultRank(ctx, 0, 4);
    const int64_t block = ctx.constInteger(parameter);
    // blockShape tests the same range, but at load it runs only for a fixed shape; this rejects a
    // bad block for any x.
    if (block < 1 || block > kMaxElements) ctx.fail("a block of " + std::to_string(block) + " cannot be");
    // Here it is mainly divisibility that can fail: depth_to_space with a block of 2 needs a
    // multiple of 4 channels. The result has as many elements as x, so it needs no byte check.
    rearrangeCheckAtLoad(x, [&](const Shape& shape) { kernels::blockShape(order, shape, block); });
    return [block](RunContext& run) {
        const Tensor& in = run.tensor("x");
        Tensor out = rearrangedOutput(run, in, kernels::blockShape(order, in.shape(), block));
        kernels::blockRearrange(order, opsupport::rawElements(in), in.shape(), block, opsupport::rawElements(out),
                                opsupport::elementBytes(in));
        run.setOutput(0, std::move(out));
    };
}

Kernel prepareSlidingWindows(LoadContext& ctx) {
    const ValueType& x = layoutInput(ctx, {"x", "axis", "size", "stride"});
    // The windowed axis becomes two, the windows and the elements within one.
    expectResultRank(ctx, 0, x.rank() + 1);
    const int64_t axis = normalisedAxis(ctx.constInteger("axis"), x.rank());
    const int64_t size = ctx.constInteger("size");
    const int64_t stride = ctx.constInteger("stride", 1);
    // Whether a window fits needs the axis's length and is left to slidingWindowsShape. The upper
    // bound on the stride matters because slidingWindows multiplies a stride of x by it.
    if (size < 1 || stride < 1 || size > kMaxElements || stride > kMaxElements)
        ctx.fail("windows of " + std::to_string(size) + " with a stride of " + std::to_string(stride) + " cannot be");
    // Overlapping windows repeat elements, so the result can be larger than x: a length of 10 with
    // windows of 4 and a stride of 1 gives 7 windows, 28 elements.
    rearrangeCheckAtLoad(x, [&](const Shape& shape) { kernels::slidingWindowsShape(shape, axis, size, stride); });
    return [axis, size, stride](RunContext& run) {
        const Tensor& in = run.tensor("x");
        // The shape is worked out from the actual input, whose axis may have been unknown at load
        // and too short for one window.
        Tensor out = rearrangedOutput(run, in, kernels::slidingWindowsShape(in.shape(), axis, size, stride));
        kernels::slidingWindows(opsupport::rawElements(in), in.shape(), axis, size, stride, opsupport::rawElements(out),
                                opsupport::elementBytes(in));
        run.setOutput(0, std::move(out));
    };
}

}  // namespace

void registerRearrangeOps(OpRegistry& registry) {
    registry.add("reverse", 15, prepareReverse);
    registry.add("reverse_sequence", 15, prepareReverseSequence);
    registry.add("tile", 15, prepareTile);
    registry.add("pad", 15, preparePad);
    registry.add("flatten2d", 15, prepareFlatten2d);
    // The three names below differ only in the order given to the template, which also selects the
    // parameter each one reads.
    registry.add("depth_to_space", 15, prepareBlockOp<kernels::BlockOrder::depthToSpace>);
    registry.add("space_to_depth", 15, prepareBlockOp<kernels::BlockOrder::spaceToDepth>);
    registry.add("pixel_shuffle", 15, prepareBlockOp<kernels::BlockOrder::pixelShuffle>);
    registry.add("sliding_windows", 15, prepareSlidingWindows);
}

}  // namespace coreml::runtime

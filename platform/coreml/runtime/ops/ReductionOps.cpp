// The reductions over constant axes (all when absent), and the arg-extremes along one axis.
#include "platform/coreml/runtime/ops/Kernels.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"

namespace coreml::runtime {
namespace {

using kernels::ReduceOp;

// Everything that can be decided from the declared types is settled here once. The returned kernel
// captures plain values, not ctx, and works out the output shape again from the actual input on
// each run.
Kernel prepareReduceAs(LoadContext& ctx, ReduceOp op) {
    ctx.allowOnly({"x", "axes", "keep_dims"});
    ctx.expectResults(1);
    const ValueType& x = ctx.tensorType("x", {ElementType::fp16, ElementType::fp32, ElementType::int32});
    opsupport::expectResultElement(ctx, 0, x.element);
    // An absent axes and an explicitly empty one become the same empty list here, so nothing later
    // can tell them apart.
    const std::vector<int64_t> axes =
        kernels::normaliseAxes(ctx.has("axes") ? ctx.constIntegers("axes") : std::vector<int64_t>{}, x.rank());
    const bool keepDims = ctx.constBool("keep_dims", false);
    const ValueType& declared = ctx.result(0);
    const Shape expected = kernels::reducedShape(x.dimensions, axes, keepDims);
    // Only the rank is compared: a rank 3 x reduced over one axis must declare rank 3 with
    // keep_dims and rank 2 without.
    if (declared.rank() != static_cast<int>(expected.size()))
        ctx.fail("it reduces " + x.text() + " to rank " + std::to_string(expected.size()) + " but declares " +
                 declared.text());
    const ElementType result = x.element;
    return [op, axes, keepDims, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        Tensor out = run.makeOutput(0, result, kernels::reducedShape(in.shape(), axes, keepDims));
        // The accepted element types must be stored as either float32 or int32, since whatever is
        // not float32 is read through i32().
        if (in.storage() == Storage::float32)
            kernels::reduceFloat(op, in.f32(), in.shape(), axes, out.f32());
        else
            kernels::reduceInt32(op, in.i32(), in.shape(), axes, out.i32());
        run.setOutput(0, std::move(out));
    };
}

// Binds the operation at compile time, so that each instantiation needs only the LoadContext and
// can be registered like prepareArgmax.
template <ReduceOp op>
Kernel prepareReduce(LoadContext& ctx) {
    return prepareReduceAs(ctx, op);
}

Kernel prepareArgExtremeAs(LoadContext& ctx, bool greatest) {
    // Below opset 17, output_dtype is rejected as an argument and the result is int32.
    const bool typedOutput = ctx.opset() >= 17;
    if (typedOutput)
        ctx.allowOnly({"x", "axis", "keep_dims", "output_dtype"});
    else
        ctx.allowOnly({"x", "axis", "keep_dims"});
    ctx.expectResults(1);
    const ValueType& x = ctx.tensorType("x", {ElementType::fp16, ElementType::fp32, ElementType::int32});
    // The kernel casts this axis to size_t to index the shape, so a negative one, such as the
    // default -1 for the last axis, has to be resolved first.
    const int64_t axis = normalisedAxis(ctx.constInteger("axis", -1), x.rank());
    const bool keepDims = ctx.constBool("keep_dims", false);
    const std::string dtype = typedOutput ? ctx.constText("output_dtype", "int32") : "int32";
    if (dtype != "int32" && dtype != "uint16") ctx.fail("output_dtype \"" + dtype + "\" is neither int32 nor uint16");
    const ElementType result = dtype == "int32" ? ElementType::int32 : ElementType::uint16;
    opsupport::expectResultElement(ctx, 0, result);
    return [greatest, axis, keepDims, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        const std::vector<int64_t> axes{axis};
        // A length of 65536 still fits, its last index being 65535; 65537 would not. The length is
        // taken from the actual input, so the test belongs to the run.
        if (result == ElementType::uint16 && in.shape()[static_cast<size_t>(axis)] > 65536)
            run.fail("an axis of " + std::to_string(in.shape()[static_cast<size_t>(axis)]) +
                     " has indices beyond uint16");
        Tensor out = run.makeOutput(0, result, kernels::reducedShape(in.shape(), axes, keepDims));
        // With axis 1, a [2, 0] input fails because its rows have no element to point at, while
        // [0, 3] passes and gives an empty result.
        if (in.shape()[static_cast<size_t>(axis)] == 0) run.fail("it takes the extreme of an empty axis");
        // Indices are written through i32() for uint16 results too, so the length check above is
        // what keeps them in range.
        if (in.storage() == Storage::float32)
            kernels::argExtremeFloat(greatest, in.f32(), in.shape(), axis, out.i32());
        else
            kernels::argExtremeInt32(greatest, in.i32(), in.shape(), axis, out.i32());
        run.setOutput(0, std::move(out));
    };
}

Kernel prepareArgmax(LoadContext& ctx) { return prepareArgExtremeAs(ctx, true); }
Kernel prepareArgmin(LoadContext& ctx) { return prepareArgExtremeAs(ctx, false); }

}  // namespace

void registerReductionOps(OpRegistry& registry) {
    registry.add("reduce_sum", 15, prepareReduce<ReduceOp::sum>);
    registry.add("reduce_mean", 15, prepareReduce<ReduceOp::mean>);
    registry.add("reduce_prod", 15, prepareReduce<ReduceOp::prod>);
    registry.add("reduce_max", 15, prepareReduce<ReduceOp::max>);
    registry.add("reduce_min", 15, prepareReduce<ReduceOp::min>);
    registry.add("reduce_sum_square", 15, prepareReduce<ReduceOp::sumSquare>);
    registry.add("reduce_l1_norm", 15, prepareReduce<ReduceOp::l1Norm>);
    registry.add("reduce_l2_norm", 15, prepareReduce<ReduceOp::l2Norm>);
    registry.add("reduce_log_sum", 15, prepareReduce<ReduceOp::logSum>);
    registry.add("reduce_log_sum_exp", 15, prepareReduce<ReduceOp::logSumExp>);
    // One registration covers both argument lists, as prepareArgExtremeAs itself branches on the
    // opset.
    registry.add("reduce_argmax", 15, prepareArgmax);
    registry.add("reduce_argmin", 15, prepareArgmin);
}

}  // namespace coreml::runtime

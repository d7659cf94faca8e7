// Element-wise binary ops (both operands of one element type, broadcast as NumPy) and select.
#include "platform/coreml/runtime/ops/Kernels.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"

namespace coreml::runtime {
namespace {

using kernels::BinaryOp;
using opsupport::typeName;

// Checks the declared types once at load and returns the kernel that runs at each prediction.
// Shapes are left to the run, where the actual ones are broadcast and the tensor's storage picks
// the kernel function.
Kernel prepareBinaryAs(LoadContext& ctx, BinaryOp op) {
    ctx.allowOnly({"x", "y"});
    ctx.expectResults(1);
    // Relies on the same enumerator order as binaryYieldsBool: the logical ops are the last group,
    // and the comparisons are what remains of those yielding bool.
    const bool logical = op >= BinaryOp::logicalAnd;
    const bool comparison = kernels::binaryYieldsBool(op) && !logical;
    const bool equality = op == BinaryOp::equal || op == BinaryOp::notEqual;
    // Bool operands are accepted by the logical ops and by equal and notEqual, the same set
    // binaryBool implements. Widening a list here needs a matching case in the kernel, or the
    // failure moves from load to prediction.
    const ValueType& x =
        logical ? ctx.tensorType("x", {ElementType::boolean})
        : equality
            ? ctx.tensorType("x", {ElementType::fp16, ElementType::fp32, ElementType::int32, ElementType::boolean})
            : ctx.tensorType("x", {ElementType::fp16, ElementType::fp32, ElementType::int32});
    opsupport::expectSameElement(ctx, "y", x);
    const ElementType result = logical || comparison ? ElementType::boolean : x.element;
    opsupport::expectResultElement(ctx, 0, result);
    // Captures op and result by value, since the kernel outlives this call and the LoadContext is
    // used only while preparing.
    return [op, result](RunContext& run) {
        const Tensor& xs = run.tensor("x");
        const Tensor& ys = run.tensor("y");
        // Compares storage, not element type: fp16 and fp32 are both held as float32 and would
        // pass here, so telling them apart rests on the load check. The switch below reads y
        // through x's storage and needs the two to agree.
        if (xs.storage() != ys.storage()) run.fail("x is " + typeName(xs.type()) + " and y " + typeName(ys.type()));
        // Suits a kernel that writes every result element, as binaryWalk does; one that skipped
        // elements could not count on zeros there.
        Tensor out = run.makeOutputToOverwrite(0, result, broadcastShapes(xs.shape(), ys.shape()));
        switch (xs.storage()) {
            case Storage::float32:
                // Passed untyped because the elements are floats for arithmetic but bool bytes for
                // a comparison; binaryFloat casts by op, in agreement with result.
                kernels::binaryFloat(op, xs.f32(), xs.shape(), ys.f32(), ys.shape(), opsupport::rawElements(out));
                break;
            case Storage::int32:
                kernels::binaryInt32(op, xs.i32(), xs.shape(), ys.i32(), ys.shape(), opsupport::rawElements(out));
                break;
            case Storage::boolean: kernels::binaryBool(op, xs.b8(), xs.shape(), ys.b8(), ys.shape(), out.b8()); break;
            default: run.fail("it cannot compute on " + typeName(xs.type()));
        }
        run.setOutput(0, std::move(out));
    };
}

// Carries the op as a template argument, so each instance is a plain function with the same
// signature as prepareSelect and can be registered directly.
template <BinaryOp op>
Kernel prepareBinary(LoadContext& ctx) {
    return prepareBinaryAs(ctx, op);
}

// cond must be bool, while a and b share one element type that the result takes as well. Any of
// the three may be broadcast.
Kernel prepareSelect(LoadContext& ctx) {
    ctx.allowOnly({"cond", "a", "b"});
    ctx.expectResults(1);
    ctx.tensorType("cond", {ElementType::boolean});
    const ValueType& a =
        ctx.tensorType("a", {ElementType::fp16, ElementType::fp32, ElementType::int32, ElementType::boolean});
    opsupport::expectSameElement(ctx, "b", a);
    opsupport::expectResultElement(ctx, 0, a.element);
    const ElementType result = a.element;
    return [result](RunContext& run) {
        const Tensor& cond = run.tensor("cond");
        const Tensor& as = run.tensor("a");
        const Tensor& bs = run.tensor("b");
        // One element width is used for a, b and the output, so differing storage would make the
        // kernel read one operand at the wrong size.
        if (as.storage() != bs.storage()) run.fail("a is " + typeName(as.type()) + " and b " + typeName(bs.type()));
        Tensor out =
            run.makeOutputToOverwrite(0, result, broadcastShapes(broadcastShapes(cond.shape(), as.shape()), bs.shape()));
        // The width comes from the output, whose type is that of a: 1 byte for bool, and 4 for the
        // float and int32 storages.
        kernels::selectElements(cond.b8(), cond.shape(), opsupport::rawElements(as), as.shape(),
                                opsupport::rawElements(bs), bs.shape(), opsupport::rawElements(out),
                                opsupport::elementBytes(out));
        run.setOutput(0, std::move(out));
    };
}

}  // namespace

// An op's name appears twice: once where it is added with its prepare function, and again in the
// list that allows it to run in place. A new op belongs in the second list only if it, too, reads
// nothing beyond the position it is writing.
void registerBinaryOps(OpRegistry& registry) {
    registry.add("add", 15, prepareBinary<BinaryOp::add>);
    registry.add("sub", 15, prepareBinary<BinaryOp::sub>);
    registry.add("mul", 15, prepareBinary<BinaryOp::mul>);
    registry.add("real_div", 15, prepareBinary<BinaryOp::realDiv>);
    registry.add("floor_div", 15, prepareBinary<BinaryOp::floorDiv>);
    registry.add("mod", 15, prepareBinary<BinaryOp::mod>);
    registry.add("pow", 15, prepareBinary<BinaryOp::pow>);
    registry.add("maximum", 15, prepareBinary<BinaryOp::maximum>);
    registry.add("minimum", 15, prepareBinary<BinaryOp::minimum>);
    registry.add("equal", 15, prepareBinary<BinaryOp::equal>);
    registry.add("not_equal", 15, prepareBinary<BinaryOp::notEqual>);
    registry.add("greater", 15, prepareBinary<BinaryOp::greater>);
    registry.add("greater_equal", 15, prepareBinary<BinaryOp::greaterEqual>);
    registry.add("less", 15, prepareBinary<BinaryOp::less>);
    registry.add("less_equal", 15, prepareBinary<BinaryOp::lessEqual>);
    registry.add("logical_and", 15, prepareBinary<BinaryOp::logicalAnd>);
    registry.add("logical_or", 15, prepareBinary<BinaryOp::logicalOr>);
    registry.add("logical_xor", 15, prepareBinary<BinaryOp::logicalXor>);
    registry.add("select", 15, prepareSelect);
    // Each result element is computed from the operands' elements at its own position (or a
    // broadcast one, which an input of the result's shape never is).
    for (const char* type : {"add", "sub", "mul", "real_div", "floor_div", "mod", "pow", "maximum", "minimum", "equal",
                             "not_equal", "greater", "greater_equal", "less", "less_equal", "logical_and", "logical_or",
                             "logical_xor", "select"})
        registry.allowInPlace(type);
}

}  // namespace coreml::runtime

// linear and matmul. Constant weights are kept as the loaded tensors (shared, never copied); a linear's
// weight may also come compressed (CompressedMatrix.hpp), and is then multiplied as it is expanded; a
// matmul's constant operand may come as an fp16 weight held as stored, expanded whole at each prediction.
#include "platform/coreml/runtime/CompressedMatrix.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"
#include "platform/coreml/runtime/ops/Kernels.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"

namespace coreml::runtime {
namespace {

using opsupport::typeName;

// A constant converted once to another element type of the other storage (a [17] matmul operand).
Tensor convertedConstant(const Tensor& constant, ElementType to) {
    // Values go through number(i), so the source may be of either storage. The target's storage
    // picks the branch.
    Tensor out = Tensor::make(to, constant.shape());
    for (int64_t i = 0; i < constant.count(); ++i) {
        if (out.storage() == Storage::float32)
            out.f32()[i] = static_cast<float>(constant.number(i));
        else
            out.i32()[i] = static_cast<int32_t>(toIntegerClamped(constant.number(i), ElementType::int32));
    }
    return out;
}

// A weight or bias of linear: constant; before iOS 17 of x's type, from iOS 17 on any float type, or
// int32 with int32 x. Held in x's storage, or (a weight) compressed.
const Value& linearParameter(LoadContext& ctx, std::string_view name, const ValueType& x) {
    const ValueType& type = ctx.tensorType(name);
    const Value& value = ctx.requireConstant(name);
    const bool xFloat = x.element != ElementType::int32;
    // An fp16 weight with an fp32 x is refused below opset 17 and accepted from 17 on. An fp32
    // weight with an int32 x is refused in both cases.
    const bool fits = ctx.opset() < 17
                          ? type.element == x.element
                          : (xFloat ? (type.element == ElementType::fp16 || type.element == ElementType::fp32)
                                    : type.element == ElementType::int32);
    if (!fits)
        ctx.fail("the argument \"" + std::string(name) + "\" is " + typeName(type.element) + " for x of " +
                 typeName(x.element));
    return value;
}

// Everything about the weight and bias is settled at load. A dimension of x that is still unknown
// then is checked at each prediction instead.
Kernel prepareLinear(LoadContext& ctx) {
    ctx.allowOnly({"x", "weight", "bias"});
    ctx.expectResults(1);
    const ValueType& x = ctx.opset() >= 17
                             ? ctx.tensorType("x", {ElementType::fp16, ElementType::fp32, ElementType::int32})
                             : ctx.tensorType("x", {ElementType::fp16, ElementType::fp32});
    if (x.rank() < 1) ctx.fail("x must have rank 1 or more");
    opsupport::expectResultElement(ctx, 0, x.element);
    const Value& weightValue = linearParameter(ctx, "weight", x);
    std::shared_ptr<const CompressedMatrix> compressed;
    Tensor weight;
    // Just one of compressed and weight is set. From here on a non-null compressed pointer tells
    // which one holds the data.
    if (weightValue.kind() == Value::Kind::compressed)
        compressed = weightValue.compressedMatrix();
    else
        weight = weightValue.tensor();
    const Shape weightShape = compressed ? compressed->shape() : weight.shape();
    if (weightShape.size() != 2) ctx.fail("the weight must have rank 2, not " + std::to_string(weightShape.size()));
    const int64_t outer = weightShape[0];
    const int64_t inner = weightShape[1];
    // An unknown last dimension passes here; the kernel compares the actual one with inner before
    // it multiplies.
    if (x.dimensions.back() != kUnknownDimension && x.dimensions.back() != inner)
        ctx.fail("x " + x.text() + " does not fit the weight " + shapeText(weightShape));
    Tensor bias;
    if (ctx.has("bias")) {
        bias = linearParameter(ctx, "bias", x).tensor();
        if (bias.rank() != 1 || bias.shape()[0] != outer)
            ctx.fail("the bias " + shapeText(bias.shape()) + " does not fit the weight " + shapeText(weightShape));
    }
    const ElementType result = x.element;
    // The captured shared pointer keeps the compressed matrix alive for as long as the kernel
    // exists.
    return [weight, compressed, bias, weightShape, outer, inner, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        if (in.shape().back() != inner)
            run.fail("x " + shapeText(in.shape()) + " does not fit the weight " + shapeText(weightShape));
        Shape shape = in.shape();
        shape.back() = outer;
        // Each output element costs inner multiplications: x [2, 5, 8] with a weight [4, 8] is
        // charged 40 elements of 8. The charge is made before the output is allocated.
        run.chargeWork(checkedElementCount(shape), inner);
        Tensor out = run.makeOutputToOverwrite(0, result, shape);
        // The leading dimensions are flattened to rows: [2, 5, 8] is multiplied as 10 rows of 8. A
        // rank 1 x skips the loop and is one row.
        int64_t rows = 1;
        for (size_t d = 0; d + 1 < shape.size(); ++d) rows *= shape[d];
        if (compressed)
            kernels::linearCompressed(in.f32(), rows, *compressed, bias.empty() ? nullptr : bias.f32(), out.f32());
        else if (in.storage() == Storage::float32)
            kernels::linearFloat(in.f32(), rows, inner, weight.f32(), bias.empty() ? nullptr : bias.f32(), outer,
                                 out.f32());
        else
            kernels::linearInt32(in.i32(), rows, inner, weight.i32(), bias.empty() ? nullptr : bias.i32(), outer,
                                 out.i32());
        run.setOutput(0, std::move(out));
    };
}

// Either operand may be constant. The load decides for each whether it is read from the run,
// converted once and kept, or held as stored and expanded at each prediction.
Kernel prepareMatmul(LoadContext& ctx) {
    ctx.allowOnly({"x", "y", "transpose_x", "transpose_y"});
    ctx.expectResults(1);
    const ValueType& x = ctx.tensorType("x", {ElementType::fp16, ElementType::fp32, ElementType::int32});
    const ValueType& y = ctx.tensorType("y", {ElementType::fp16, ElementType::fp32, ElementType::int32});
    if (x.rank() < 1 || y.rank() < 1) ctx.fail("x and y must have rank 1 or more");
    const bool transposeX = ctx.constBool("transpose_x", false);
    const bool transposeY = ctx.constBool("transpose_y", false);
    const Value* xConstant = ctx.constant("x");
    const Value* yConstant = ctx.constant("y");
    // An operand held as stored, each in a scratch slot of its own at each prediction.
    const auto held = [&](const Value* constant) {
        // Returned as it is, without a stored matrix, for an operand that is not constant or is an
        // ordinary tensor. Later code tests weight.stored to tell the cases apart.
        kernels::HeldWeight weight;
        if (constant == nullptr || constant->kind() != Value::Kind::compressed) return weight;
        weight = kernels::HeldWeight::of(*constant);
        // Checked at load because the expansion itself happens during a prediction, into scratch
        // memory.
        if (!kernels::expandedWeightFits(weight.stored->rows() * weight.stored->columns()))
            ctx.fail("a constant operand is held in a form matmul cannot read");
        return weight;
    };
    const kernels::HeldWeight xHeld = held(xConstant), yHeld = held(yConstant);
    ElementType result = x.element;
    Tensor xFixed, yFixed;  // a constant operand converted to the other's storage
    if (x.element != y.element) {
        // From iOS 17 exactly one constant operand may differ; the result takes the other's type.
        if (ctx.opset() < 17 || (xConstant != nullptr) == (yConstant != nullptr))
            ctx.fail("x is " + typeName(x.element) + " and y " + typeName(y.element));
        // A constant fp32 x with an fp16 y gives an fp16 result.
        result = xConstant != nullptr ? y.element : x.element;
        // fp16 and fp32 values are both held as floats, so these two can be mixed without
        // converting. Only a float operand against an int32 one gets past this test.
        if (storageOf(x.element) != storageOf(y.element)) {
            // The conversion needs each value, so a held weight is expanded in full here, once, at
            // load.
            const auto loaded = [](const Value& constant, const kernels::HeldWeight& weight) {
                if (!weight.stored) return constant.tensor();
                Tensor expanded = Tensor::make(ElementType::fp32, weight.shape(), Tensor::Contents::unset);
                weight.stored->expandRows(0, weight.stored->rows(), expanded.f32());
                return expanded;
            };
            if (xConstant != nullptr)
                xFixed = convertedConstant(loaded(*xConstant, xHeld), result);
            else
                yFixed = convertedConstant(loaded(*yConstant, yHeld), result);
        }
    }
    opsupport::expectResultElement(ctx, 0, result);
    return [transposeX, transposeY, result, xFixed, yFixed, xHeld, yHeld](RunContext& run) {
        // A converted operand takes precedence over its held form: once xFixed is filled, xHeld is
        // no longer read.
        const bool xStored = xFixed.empty() && xHeld.stored;
        const bool yStored = yFixed.empty() && yHeld.stored;
        // Gives the references below something to bind to when an operand stays in its held form.
        // Its shape and values are then taken from the held weight, not from this empty tensor.
        static const Tensor none;
        const Tensor& xs = !xFixed.empty() ? xFixed : xStored ? none : run.tensor("x");
        const Tensor& ys = !yFixed.empty() ? yFixed : yStored ? none : run.tensor("y");
        const Shape& xShape = xStored ? xHeld.shape() : xs.shape();
        const Shape& yShape = yStored ? yHeld.shape() : ys.shape();
        // Uses the actual shapes, so operands whose inner dimensions disagree fail before any work
        // is charged or memory taken.
        Shape shape = kernels::matmulShape(xShape, yShape, transposeX, transposeY);
        // Each result sums over x's last dimension (its second last when transposed).
        run.chargeWork(checkedElementCount(shape), xShape[xShape.size() - (xShape.size() > 1 && transposeX ? 2 : 1)]);
        Tensor out = run.makeOutputToOverwrite(0, result, std::move(shape));
        // One test of the output is enough to choose the kernel, because by now both operands have
        // the result's storage: a constant of the other storage was converted at load.
        if (out.storage() == Storage::float32)
            kernels::matmulFloat(xStored ? xHeld.floats(kernels::ScratchSlot::expandedWeights) : xs.f32(), xShape,
                                 yStored ? yHeld.floats(kernels::ScratchSlot::expandedSecondWeights) : ys.f32(), yShape,
                                 transposeX, transposeY, out.f32());
        else
            kernels::matmulInt32(xs.i32(), xs.shape(), ys.i32(), ys.shape(), transposeX, transposeY, out.i32());
        run.setOutput(0, std::move(out));
    };
}

}  // namespace

// Both ops are registered once; what differs between opsets is decided inside the prepare
// functions through ctx.opset().
void registerMatrixOps(OpRegistry& registry) {
    registry.add("linear", 15, prepareLinear);
    registry.add("matmul", 15, prepareMatmul);
}

}  // namespace coreml::runtime

// The activations that are not element-wise maps: per-channel prelu and softplus_parametric, gelu's
// modes and softmax along an axis.
#include "platform/coreml/runtime/ops/Kernels.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"

namespace coreml::runtime {
namespace {

// Shared start of the four prepare functions: x must be fp16 or fp32 and the single result must
// have the same element type. That is why each of them creates its output with x's element type.
const ValueType& floatData(LoadContext& ctx) {
    const ValueType& x = ctx.tensorType("x", {ElementType::fp16, ElementType::fp32});
    ctx.expectResults(1);
    opsupport::expectResultElement(ctx, 0, x.element);
    return x;
}

// A per-channel parameter: one entry per channel (axis 1 of x), checked at load where x's channel
// count is fixed and again at each prediction.
std::vector<float> channelParameter(LoadContext& ctx, std::string_view name, const ValueType& x) {
    std::vector<int64_t> shape;
    auto values = opsupport::floatTensorParameter(ctx, name, x.element, &shape);
    if (!values) ctx.fail("the argument \"" + std::string(name) + "\" is missing");
    if (shape.size() != 1) ctx.fail("the argument \"" + std::string(name) + "\" must have rank 1");
    // An unknown channel count is left to `checkChannels` at prediction. With x of shape [1, 8,
    // 100], six entries fail here already.
    if (x.rank() >= 2 && x.dimensions[1] != kUnknownDimension && x.dimensions[1] != shape[0])
        ctx.fail("the argument \"" + std::string(name) + "\" has " + std::to_string(shape[0]) + " entries for " +
                 std::to_string(x.dimensions[1]) + " channels");
    return *values;
}

// The kernels receive the parameters as bare pointers without a length, so this comparison is what
// ties them to the channel count. It reads axis 1, which exists because both callers demand rank 3
// or more at load.
void checkChannels(const RunContext& run, const Tensor& x, size_t entries) {
    if (static_cast<size_t>(x.shape()[1]) != entries)
        run.fail("x has " + std::to_string(x.shape()[1]) + " channels and the parameters " + std::to_string(entries));
}

Kernel preparePrelu(LoadContext& ctx) {
    ctx.allowOnly({"x", "alpha"});
    const ValueType& x = floatData(ctx);
    if (x.rank() < 3 || x.rank() > 5) ctx.fail("x must have rank 3 to 5, not " + std::to_string(x.rank()));
    const ElementType result = x.element;
    // The capture is evaluated when the kernel is prepared, so a bad alpha fails the load rather
    // than a prediction, and the kernel owns its copy of the values.
    return [alpha = channelParameter(ctx, "alpha", x), result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        checkChannels(run, in, alpha.size());
        Tensor out = run.makeOutputToOverwrite(0, result, in.shape());
        kernels::prelu(in.f32(), in.shape(), alpha.data(), out.f32());
        run.setOutput(0, std::move(out));
    };
}

Kernel prepareSoftplusParametric(LoadContext& ctx) {
    ctx.allowOnly({"x", "alpha", "beta"});
    const ValueType& x = floatData(ctx);
    if (x.rank() != 4) ctx.fail("x must have rank 4, not " + std::to_string(x.rank()));
    std::vector<float> alpha = channelParameter(ctx, "alpha", x);
    std::vector<float> beta = channelParameter(ctx, "beta", x);
    // When x's channel count is unknown at load, nothing else compares the two. It also lets the
    // run-time check look at alpha's length alone and still cover beta.
    if (alpha.size() != beta.size()) ctx.fail("alpha and beta differ in length");
    const ElementType result = x.element;
    return [alpha = std::move(alpha), beta = std::move(beta), result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        checkChannels(run, in, alpha.size());
        Tensor out = run.makeOutputToOverwrite(0, result, in.shape());
        kernels::softplusParametric(in.f32(), in.shape(), alpha.data(), beta.data(), out.f32());
        run.setOutput(0, std::move(out));
    };
}

// The mode is turned into an operation once, at load, so predictions compare no strings and an
// unknown mode is refused before any run.
Kernel prepareGelu(LoadContext& ctx) {
    ctx.allowOnly({"x", "mode"});
    const ValueType& x = floatData(ctx);
    const std::string mode = ctx.constText("mode", "EXACT");
    kernels::UnaryOp op = kernels::UnaryOp::geluExact;
    if (mode == "TANH_APPROXIMATION")
        op = kernels::UnaryOp::geluTanh;
    else if (mode == "SIGMOID_APPROXIMATION")
        op = kernels::UnaryOp::geluSigmoid;
    else if (mode != "EXACT")
        ctx.fail("gelu has no mode \"" + mode + "\"");
    const ElementType result = x.element;
    return [op, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        Tensor out = run.makeOutputToOverwrite(0, result, in.shape());
        // Works on a flat run of elements, so x may have any rank.
        kernels::unaryFloat(op, in.f32(), out.f32(), in.count());
        run.setOutput(0, std::move(out));
    };
}

// The axis is kept as the program gives it and resolved against the actual tensor at each
// prediction: the default of -1 means axis 2 for rank 3 and axis 3 for rank 4.
Kernel prepareSoftmax(LoadContext& ctx) {
    ctx.allowOnly({"x", "axis"});
    const ValueType& x = floatData(ctx);
    const int64_t axis = ctx.constInteger("axis", -1);
    // The result is dropped on purpose; the call is made here for its check of the axis against
    // the declared rank.
    normalisedAxis(axis, x.rank());
    const ElementType result = x.element;
    return [axis, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        Tensor out = run.makeOutputToOverwrite(0, result, in.shape());
        kernels::softmax(in.f32(), in.shape(), normalisedAxis(axis, in.rank()), out.f32());
        run.setOutput(0, std::move(out));
    };
}

}  // namespace

void registerActivationOps(OpRegistry& registry) {
    registry.add("prelu", 15, preparePrelu);
    registry.add("softplus_parametric", 15, prepareSoftplusParametric);
    registry.add("gelu", 15, prepareGelu);
    registry.add("softmax", 15, prepareSoftmax);
    // Softmax is left out: each of its outputs depends on all values along the axis, while these
    // three need only the input at the same position, plus the channel's parameters where there
    // are any.
    for (const char* type : {"prelu", "softplus_parametric", "gelu"}) registry.allowInPlace(type);
}

}  // namespace coreml::runtime

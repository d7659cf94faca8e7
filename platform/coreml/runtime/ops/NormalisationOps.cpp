// layer_norm: mean and biased variance over the listed axes (all when absent), in two passes; the
// channel normalisations of x [N, C, *D]: batch_norm, instance_norm, l2_norm, local_response_norm.
#include "platform/coreml/runtime/ops/ConvolutionKernels.hpp"
#include "platform/coreml/runtime/ops/Kernels.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"

namespace coreml::runtime {
namespace {

// The affine parameters are checked twice: against the declared dimensions here, and by element
// count at each prediction, since declared dimensions may be unknown.
Kernel prepareLayerNorm(LoadContext& ctx) {
    ctx.allowOnly({"x", "axes", "gamma", "beta", "epsilon"});
    ctx.expectResults(1);
    const ValueType& x = ctx.tensorType("x", {ElementType::fp16, ElementType::fp32});
    opsupport::expectResultElement(ctx, 0, x.element);
    std::vector<int64_t> axes = ctx.has("axes") ? ctx.constIntegers("axes") : std::vector<int64_t>{};
    // Negative axes become plain indices, which the code below uses directly on dimensions and
    // shapes: -1 on a rank 3 x is 2.
    axes = kernels::normaliseAxes(axes, x.rank());
    // An axes argument given as an empty list ends up here as well, and is treated like an absent
    // one.
    if (axes.empty())
        for (int d = 0; d < x.rank(); ++d) axes.push_back(d);
    const float epsilon = opsupport::floatParameter(ctx, "epsilon", x.element, 1e-5);
    // gamma and beta have x's shape on the axes, in the order the axes are listed.
    const auto affine = [&](std::string_view name) {
        std::vector<int64_t> shape;
        auto values = opsupport::floatTensorParameter(ctx, name, x.element, &shape);
        // An empty vector stands for an absent parameter from here on, and reaches the kernel as a
        // null pointer.
        if (!values) return std::vector<float>{};
        // For x [2, 5, 8] with axes 1 and 2, gamma must be [5, 8]. If the ranks differ, the loop
        // is not entered, so shape[i] stays within range.
        bool fits = shape.size() == axes.size();
        for (size_t i = 0; fits && i < axes.size(); ++i) {
            const int64_t d = x.dimensions[static_cast<size_t>(axes[i])];
            fits = d == kUnknownDimension || d == shape[i];
        }
        if (!fits)
            ctx.fail("the argument \"" + std::string(name) + "\" " + shapeText(shape) + " does not fit x " + x.text() +
                     " on the normalised axes");
        return std::move(*values);
    };
    std::vector<float> gamma = affine("gamma");
    std::vector<float> beta = affine("beta");
    const ElementType result = x.element;
    return [axes, gamma = std::move(gamma), beta = std::move(beta), epsilon, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        // The number of elements normalised together, which is also the number of gamma and beta
        // entries: 5 * 8 = 40 for x [2, 5, 8] over axes 1 and 2.
        int64_t group = 1;
        for (int64_t a : axes) group *= in.shape()[static_cast<size_t>(a)];
        if ((!gamma.empty() && static_cast<int64_t>(gamma.size()) != group) ||
            (!beta.empty() && static_cast<int64_t>(beta.size()) != group))
            run.fail("gamma or beta does not fit x " + shapeText(in.shape()));
        Tensor out = run.makeOutputToOverwrite(0, result, in.shape());
        kernels::layerNorm(in.f32(), in.shape(), axes, gamma.empty() ? nullptr : gamma.data(),
                           beta.empty() ? nullptr : beta.data(), epsilon, out.f32());
        run.setOutput(0, std::move(out));
    };
}

// x of fp16 or fp32 with a rank in lowest … highest; the result of its type and rank.
const ValueType& normChannelInput(const LoadContext& ctx, int lowest, int highest) {
    const ValueType& x = ctx.tensorType("x", {ElementType::fp16, ElementType::fp32});
    if (x.rank() < lowest || x.rank() > highest)
        ctx.fail("x " + x.text() + " must have rank " + std::to_string(lowest) +
                 (highest > lowest ? " to " + std::to_string(highest) : std::string(" or more")));
    opsupport::expectResultElement(ctx, 0, x.element);
    // Compares ranks alone; the output takes its sizes from x at each prediction.
    if (ctx.result(0).rank() != x.rank()) ctx.fail("it keeps x's shape but declares " + ctx.result(0).text());
    return x;
}

// A constant per-channel list [C] (empty when absent and not required); C is checked against x where
// the program fixes it, else at each prediction.
std::vector<float> normChannelParameter(const LoadContext& ctx, std::string_view name, const ValueType& x,
                                        bool required) {
    // Reads x.dimensions[1], so x must already have passed normChannelInput, which its callers run
    // with a lowest rank of 3.
    std::vector<int64_t> shape;
    auto values = opsupport::floatTensorParameter(ctx, name, x.element, &shape);
    if (!values) {
        // An absent optional list returns empty, which the callers take to mean that the step is
        // skipped.
        if (required) ctx.fail("the argument \"" + std::string(name) + "\" is required");
        return {};
    }
    if (shape.size() != 1 || (x.dimensions[1] != kUnknownDimension && shape[0] != x.dimensions[1]))
        ctx.fail("the argument \"" + std::string(name) + "\" " + shapeText(shape) + " does not fit the channels of x " +
                 x.text());
    return std::move(*values);
}

// Kernels take an absent list as a null pointer. An empty vector's data() need not be null, so the
// test is made here.
const float* normOrNull(const std::vector<float>& v) { return v.empty() ? nullptr : v.data(); }

void normExpectChannels(const RunContext& run, const Tensor& x,
                        std::initializer_list<const std::vector<float>*> lists) {
    // Covers the case where the channel count was unknown at load. The lists come as pointers
    // because an initializer list of vectors would copy each one at each prediction.
    for (const std::vector<float>* list : lists)
        if (!list->empty() && static_cast<int64_t>(list->size()) != x.shape()[1])
            run.fail("a per-channel argument of " + std::to_string(list->size()) + " does not fit x " +
                     shapeText(x.shape()));
}

// Mean and variance are required constants and go to the kernel as given; they are not computed
// from x here. Gamma and beta may be left out.
Kernel prepareBatchNorm(LoadContext& ctx) {
    ctx.allowOnly({"x", "mean", "variance", "gamma", "beta", "epsilon"});
    ctx.expectResults(1);
    const ValueType& x = normChannelInput(ctx, 3, 5);
    std::vector<float> mean = normChannelParameter(ctx, "mean", x, true);
    std::vector<float> variance = normChannelParameter(ctx, "variance", x, true);
    std::vector<float> gamma = normChannelParameter(ctx, "gamma", x, false);
    std::vector<float> beta = normChannelParameter(ctx, "beta", x, false);
    const float epsilon = opsupport::floatParameter(ctx, "epsilon", x.element, 1e-5);
    const ElementType result = x.element;
    return [mean = std::move(mean), variance = std::move(variance), gamma = std::move(gamma), beta = std::move(beta),
            epsilon, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        // Must precede the kernel, which receives bare pointers without lengths and so cannot
        // check them itself.
        normExpectChannels(run, in, {&mean, &variance, &gamma, &beta});
        Tensor out = run.makeOutputToOverwrite(0, result, in.shape());
        kernels::batchNorm(in.f32(), in.shape(), mean.data(), variance.data(), normOrNull(gamma), normOrNull(beta),
                           epsilon, out.f32());
        run.setOutput(0, std::move(out));
    };
}

// Takes no mean or variance arguments, unlike batch_norm: the kernel is given x, the optional
// per-channel gamma and beta, and epsilon.
Kernel prepareInstanceNorm(LoadContext& ctx) {
    ctx.allowOnly({"x", "gamma", "beta", "epsilon"});
    ctx.expectResults(1);
    const ValueType& x = normChannelInput(ctx, 3, 4);
    std::vector<float> gamma = normChannelParameter(ctx, "gamma", x, false);
    std::vector<float> beta = normChannelParameter(ctx, "beta", x, false);
    const float epsilon = opsupport::floatParameter(ctx, "epsilon", x.element, 1e-5);
    const ElementType result = x.element;
    return [gamma = std::move(gamma), beta = std::move(beta), epsilon, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        normExpectChannels(run, in, {&gamma, &beta});
        Tensor out = run.makeOutputToOverwrite(0, result, in.shape());
        kernels::instanceNorm(in.f32(), in.shape(), normOrNull(gamma), normOrNull(beta), epsilon, out.f32());
        run.setOutput(0, std::move(out));
    };
}

// There are no per-channel lists, so nothing is left to check at prediction. Its default epsilon
// is 1e-6, where the other normalisations with an epsilon here use 1e-5.
Kernel prepareL2Norm(LoadContext& ctx) {
    ctx.allowOnly({"x", "epsilon"});
    ctx.expectResults(1);
    const ValueType& x = normChannelInput(ctx, 3, kMaxRank);
    const float epsilon = opsupport::floatParameter(ctx, "epsilon", x.element, 1e-6);
    const ElementType result = x.element;
    return [epsilon, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        Tensor out = run.makeOutput(0, result, in.shape());
        kernels::l2Norm(in.f32(), in.shape(), epsilon, out.f32());
        run.setOutput(0, std::move(out));
    };
}

// The window size must be constant and at least 1; the other parameters fall back to the defaults
// given below when absent.
Kernel prepareLocalResponseNorm(LoadContext& ctx) {
    ctx.allowOnly({"x", "size", "alpha", "beta", "k"});
    ctx.expectResults(1);
    const ValueType& x = normChannelInput(ctx, 3, 5);
    const int64_t size = ctx.constInteger("size");
    if (size < 1 || size > kMaxElements) ctx.fail("size " + std::to_string(size) + " is not positive");
    const float alpha = opsupport::floatParameter(ctx, "alpha", x.element, 1e-4);
    const float beta = opsupport::floatParameter(ctx, "beta", x.element, 0.75);
    const float k = opsupport::floatParameter(ctx, "k", x.element, 1.0);
    const ElementType result = x.element;
    return [size, alpha, beta, k, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        // The window cannot cover more channels than x has, so the charge per element is capped: a
        // size of 5 on 3 channels counts as 3. This also keeps a very large size from inflating
        // the charge.
        run.chargeWork(in.count(), std::min(size, in.shape()[1]));
        Tensor out = run.makeOutput(0, result, in.shape());
        kernels::localResponseNorm(in.f32(), in.shape(), size, alpha, beta, k, out.f32());
        run.setOutput(0, std::move(out));
    };
}

}  // namespace

// Registers the prepare functions under their op names; each checks its arguments at load and
// returns the kernel that predictions run.
void registerNormalisationOps(OpRegistry& registry) {
    registry.add("layer_norm", 15, prepareLayerNorm);
    registry.add("batch_norm", 15, prepareBatchNorm);
    registry.add("instance_norm", 15, prepareInstanceNorm);
    registry.add("l2_norm", 15, prepareL2Norm);
    registry.add("local_response_norm", 15, prepareLocalResponseNorm);
}

}  // namespace coreml::runtime

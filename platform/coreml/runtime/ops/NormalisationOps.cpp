// layer_norm: mean and biased variance over the listed axes (all when absent), in two passes.
#include "platform/coreml/runtime/ops/Kernels.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"

namespace coreml::runtime {
namespace {

Kernel prepareLayerNorm(LoadContext& ctx) {
    ctx.allowOnly({"x", "axes", "gamma", "beta", "epsilon"});
    ctx.expectResults(1);
    const ValueType& x = ctx.tensorType("x", {ElementType::fp16, ElementType::fp32});
    opsupport::expectResultElement(ctx, 0, x.element);
    std::vector<int64_t> axes = ctx.has("axes") ? ctx.constIntegers("axes") : std::vector<int64_t>{};
    axes = kernels::normaliseAxes(axes, x.rank());
    if (axes.empty())
        for (int d = 0; d < x.rank(); ++d) axes.push_back(d);
    const float epsilon = opsupport::floatParameter(ctx, "epsilon", x.element, 1e-5);
    // gamma and beta have x's shape on the axes, in the order the axes are listed.
    const auto affine = [&](std::string_view name) {
        std::vector<int64_t> shape;
        auto values = opsupport::floatTensorParameter(ctx, name, x.element, &shape);
        if (!values) return std::vector<float>{};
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
        int64_t group = 1;
        for (int64_t a : axes) group *= in.shape()[static_cast<size_t>(a)];
        if ((!gamma.empty() && static_cast<int64_t>(gamma.size()) != group) ||
            (!beta.empty() && static_cast<int64_t>(beta.size()) != group))
            run.fail("gamma or beta does not fit x " + shapeText(in.shape()));
        Tensor out = Tensor::make(result, in.shape());
        kernels::layerNorm(in.f32(), in.shape(), axes, gamma.empty() ? nullptr : gamma.data(),
                           beta.empty() ? nullptr : beta.data(), epsilon, out.f32());
        run.setOutput(0, std::move(out));
    };
}

}  // namespace

void registerNormalisationOps(OpRegistry& registry) { registry.add("layer_norm", 15, prepareLayerNorm); }

}  // namespace coreml::runtime
